// A loopback port for tests that need one before anything listens on it.
#pragma once

namespace TestSupport {

// A port that was free on 127.0.0.1 a moment ago (bound to port 0 and closed again).
unsigned short freePort();

}  // namespace TestSupport
