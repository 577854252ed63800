/*
 * Checks a browser's remove command for a product, then records the waiting browser and submits
 * one RemoveChart request.
 */
#include "RequestListeners/Remove.h"

#include "Drovane/Requests.h"
#include "RequestListeners/ProductCommandSupport.h"
#include "RequestListeners/RequestRouting.h"
#include "servers/WebServerEvent.h"

namespace RequestListeners {

Remove::Remove() : BaseEventListener("Remove") {}

void Remove::execute(Kavel::Event& event) {
    const WebServerEvent* command = asWebCommand(event);
    if (!command || !isBoundTo(event)) return;
    runGuarded(*this, "Remove", event, [&] {
        const auto& info = command->getRequestInfo();
        const std::string prod = info.getParam("prod", 32);
        // Without a product there is nothing to remove, so the browser is refused here and no
        // request or pending entry is created.
        if (prod.empty()) {
            refuseMissingProduct(*this, "Remove", *command);
            return;
        }
        Drovane::Requests::RemoveChart request;
        request.setProductIdentifier(
            Drovane::ProductIdentifier(prod, info.getParam("delivery", 32), ""));
        // The entry has to exist before the submit, or a quick answer would find no browser
        // waiting for it.
        recordPendingWebRequest(request.getID().getValue(), command->getID());
        submit(request);
    });
}

}  // namespace RequestListeners
