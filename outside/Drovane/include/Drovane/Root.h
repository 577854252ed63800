// Entry to the core library: the process-wide hub, created on first use and never
// destroyed. Root objects hold nothing; every call reaches the same hub.
#pragma once
#include "Drovane/Api.h"

namespace Drovane {

class Drovane;

class DROVANE_API Root {
public:
    // The hub (never null, also after shutdown).
    static Drovane* getDrovane();
    // Stops the library; a second call does nothing.
    static void shutdown();
};

}  // namespace Drovane
