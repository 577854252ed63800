// The core library's developer trace: on when DROVANE_DEV_TRACE names a file.
#pragma once
#include "Drovane/Api.h"
#include <cstdio>

namespace Drovane {

// The next trace sequence number, or 0 when the trace is off.
DROVANE_API long logSequence();
// The open trace file (append mode), or null when the trace is off.
DROVANE_API std::FILE* logDeveloper();

}  // namespace Drovane
