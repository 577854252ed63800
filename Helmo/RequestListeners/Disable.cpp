/*
 * Turns one browser command into a core request that switches a chart on or off. The body runs
 * under runGuarded, a command without a product is refused before any request exists, and the
 * answer finds its browser through the recorded pair of identifiers.
 */
#include "RequestListeners/Disable.h"

#include "Drovane/Requests.h"
#include "RequestListeners/ProductCommandSupport.h"
#include "RequestListeners/RequestRouting.h"
#include "servers/WebServerEvent.h"

namespace RequestListeners {

Disable::Disable() : BaseEventListener("Disable") {}

void Disable::execute(Kavel::Event& event) {
    const WebServerEvent* command = asWebCommand(event);
    if (!command) return;
    runGuarded(*this, "Disable", event, [&] {
        const auto& info = command->getRequestInfo();
        const std::string prod = info.getParam("prod", 32);
        const std::string disable = info.getParam("disbl", 32);
        const std::string delivery = info.getParam("delivery", 32);
        if (prod.empty()) {
            refuseMissingProduct(*this, "Disable", *command);
            return;
        }
        Drovane::Requests::ChartEnableDisable request;
        // The flag is inverted: "1" gives setEnable(false), while "0", "true" or an empty text
        // gives setEnable(true).
        request.setEnable(!isOne(disable));
        request.setProductIdentifier(Drovane::ProductIdentifier(prod, delivery, ""));
        // Recorded before submit, because an answer that arrives first would find no browser to go
        // to.
        recordPendingWebRequest(request.getID().getValue(), command->getID());
        submit(request);
    });
}

}  // namespace RequestListeners
