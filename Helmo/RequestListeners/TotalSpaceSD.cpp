/*
 * Copies the card's device identifier and the account fields from a browser command into a
 * TotalSpaceSD request and submits it. An event that is not a web command is ignored.
 */
#include "RequestListeners/TotalSpaceSD.h"

#include "Drovane/Requests.h"
#include "RequestListeners/ProductCommandSupport.h"
#include "RequestListeners/RequestRouting.h"
#include "servers/WebServerEvent.h"

namespace RequestListeners {

TotalSpaceSD::TotalSpaceSD() : BaseEventListener("TotalSpaceSD") {}

void TotalSpaceSD::execute(Kavel::Event& event) {
    const WebServerEvent* command = asWebCommand(event);
    if (!command) return;
    runGuarded(*this, "TotalSpaceSD", event, [&] {
        const auto& info = command->getRequestInfo();
        const std::string sdDeviceId = info.getParam("device_sd_id", 256);
        // Built from the command's identifier, so the answer can be addressed to the browser
        // without a lookup.
        Drovane::Requests::TotalSpaceSD request(command->getID());
        request.setUsername(info.getParam("username", 256));
        request.setPassword(info.getParam("password", 256));
        // The device identifier travels twice: inside the product identifier and as a field of its
        // own.
        request.setProductIdentifier(
            Drovane::ProductIdentifier("", info.getParam("delivery", 256), sdDeviceId));
        request.setSdDeviceId(sdDeviceId);
        submit(request);
    });
}

}  // namespace RequestListeners
