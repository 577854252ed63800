// The busy answer to a card query refused because another operation holds the device: it
// names the refused operation's code and the running operation's type and code.
// Stateless; called on the core library's delivery thread.
#pragma once
#include <string>

#include "Kavel/EventIdentifier.h"
#include "core/OperationProgress.h"

class WebResponseEvent;

namespace ResponseListeners {

class BusyResponse {
public:
    // A new answer event for the browser request (not yet pushed; the caller pushes it).
    static WebResponseEvent* create(const std::string& operationCode,
                                    const OperationProgress& running,
                                    const Kavel::EventIdentifier& browser);
};

}  // namespace ResponseListeners
