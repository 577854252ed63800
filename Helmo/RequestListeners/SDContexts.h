// The per-request contexts of the SD commands: the browser request that waits for the
// answer of one SyncSD request. Kept in the map of RequestListeners::ProgramSD or
// RequestListeners::SynchronizeCMD under the request number, taken out by the context
// listener that answers. An empty context names nobody (identifier 0).
#pragma once
#include "Kavel/EventIdentifier.h"

namespace RequestListeners {

struct ProgramSDContext {
    Kavel::EventIdentifier browser{0};
};

struct SyncCMDContext {
    Kavel::EventIdentifier browser{0};
};

}  // namespace RequestListeners
