/*
 * Lets a browser command that names a product start one Resume request, after recording the
 * browser that waits for its answer.
 */
#include "RequestListeners/Resume.h"

#include "Drovane/Requests.h"
#include "RequestListeners/ProductCommandSupport.h"
#include "RequestListeners/RequestRouting.h"
#include "servers/WebServerEvent.h"

namespace RequestListeners {

Resume::Resume() : BaseEventListener("Resume") {}

void Resume::execute(Kavel::Event& event) {
    const WebServerEvent* command = asWebCommand(event);
    if (!command) return;
    runGuarded(*this, "Resume", event, [&] {
        // The product is tested for presence and then dropped: "prod=A" and "prod=B" lead to the
        // same request.
        if (command->getRequestInfo().getParam("prod", 32).empty()) {
            refuseMissingProduct(*this, "Resume", *command);
            return;
        }
        // The request names no product: the core library resumes all its work.
        Drovane::Requests::Resume request;
        recordPendingWebRequest(request.getID().getValue(), command->getID());
        submit(request);
    });
}

}  // namespace RequestListeners
