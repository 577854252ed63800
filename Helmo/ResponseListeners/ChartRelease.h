// Hands a core library's release event to the product-release barrier, which signals it
// once every client application has let the chart go; without a barrier, or for a release
// nobody has to wait for, the event is signalled at once. Called on the core library's
// delivery thread; returns at once.
#pragma once
#include <string>

#include "Drovane/Response.h"

namespace ProductManagement {
class ResponseBarrier;
}

namespace ResponseListeners {

void releaseThroughBarrier(ProductManagement::ResponseBarrier* barrier,
                           Drovane::CoreEventPtr releaseEvent, const std::string& code,
                           const std::string& path, const std::string& type);

// Signals a core event when there is one.
void signalCoreEvent(Drovane::CoreEventPtr event);

}  // namespace ResponseListeners
