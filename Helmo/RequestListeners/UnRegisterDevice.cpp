/*
 * Submits a device removal signed with the stored default user and password, not with credentials
 * from the browser. The request has its own identifier, so the link back to the browser is kept as
 * a pending record.
 */
#include "RequestListeners/UnRegisterDevice.h"

#include "Drovane/Requests.h"
#include "Drovane/Signature.h"
#include "RequestListeners/ProductCommandSupport.h"
#include "RequestListeners/RequestRouting.h"
#include "core/ApplicationContext.h"
#include "servers/WebServerEvent.h"

namespace RequestListeners {

UnRegisterDevice::UnRegisterDevice() : BaseEventListener("UnRegisterDevice") {}

void UnRegisterDevice::execute(Kavel::Event& event) {
    const WebServerEvent* command = asWebCommand(event);
    if (!command || !isBoundTo(event)) return;
    runGuarded(*this, "UnRegisterDevice", event, [&] {
        const PersistentConfiguration& account =
            ApplicationContext::getInstance().getConfiguration().getPersistentConfiguration();
        Drovane::Requests::UnRegisterDevice request;
        request.setSignature(Drovane::Signature(account.getDefaultUser(),
                                                account.getDefaultPassword(), std::string()));
        request.setKordo(isTrue(command->getRequestInfo().getParam("is_kordo", 16)));
        // Recorded before the submit, because the answer arrives on another thread and could
        // otherwise look for its browser request before the record exists.
        recordPendingWebRequest(request.getID().getValue(), command->getID());
        submit(request);
    });
}

}  // namespace RequestListeners
