// How long the core library waits for the main program to release a chart before it gives
// the installation or removal up: DROVANE_RELEASE_TIMEOUT_MS when set to a positive number,
// else 60 s. Whoever holds a release for the core library need not hold it longer.
#pragma once
#include "Drovane/Api.h"

namespace Drovane {

DROVANE_API unsigned long releaseTimeoutMs();

}  // namespace Drovane
