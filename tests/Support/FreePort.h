// A loopback port for tests that need one before anything listens on it.
#pragma once

namespace TestSupport {

// A port that is free on 127.0.0.1 and stays this process's until it exits: it lies outside
// the kernel's range for outgoing connections, so no client socket of a test running beside
// this one is given it, and a lock file keeps other test processes from choosing it too.
unsigned short freePort();

}  // namespace TestSupport
