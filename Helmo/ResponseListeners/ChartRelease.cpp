/*
 * Gets a core event signalled, either directly or by handing it to the barrier's syncRemove.
 */
#include "ResponseListeners/ChartRelease.h"

#include "Gondal/Win32Event.h"
#include "servers/ResponseBarrier.h"

namespace ResponseListeners {

void releaseThroughBarrier(ProductManagement::ResponseBarrier* barrier,
                           Drovane::CoreEventPtr releaseEvent, const std::string& code,
                           const std::string& path, const std::string& type) {
    if (!releaseEvent) return;
    // Without a barrier nothing else would signal the event, so it is done here.
    if (!barrier) {
        releaseEvent->signal();
        return;
    }
    barrier->syncRemove(releaseEvent, code, path, type);
}

void signalCoreEvent(Drovane::CoreEventPtr event) {
    if (event) event->signal();
}

}  // namespace ResponseListeners
