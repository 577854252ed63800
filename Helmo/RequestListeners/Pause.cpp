/*
 * Schedules or unschedules the download of one product for two kinds of sender. A client message
 * is handled first and leaves the body early; what remains is the browser's command, which can
 * only unschedule. The browser is recorded for the answer, while the client path records no
 * connection.
 */
#include "RequestListeners/Pause.h"

#include "Drovane/Requests.h"
#include "RequestListeners/ProductCommandSupport.h"
#include "RequestListeners/RequestRouting.h"
#include "Ruvel/TaggedValue.h"
#include "servers/ProtocolMessage.h"
#include "servers/WebServerEvent.h"

namespace RequestListeners {

Pause::Pause() : BaseEventListener("Pause") {}

void Pause::execute(Kavel::Event& event) {
    if (!isBoundTo(event)) return;
    runGuarded(*this, "Pause", event, [&] {
        // The client's "download" message pauses or resumes; the browser's command pauses.
        if (const auto* message = asClientMessage(event)) {
            Ruvel::TaggedValue document = message->getDocument().getDocument();
            const std::string action = document.get("action").asString();
            // The client names only code and delivery, so the third part of the identifier stays
            // empty; the browser path fills it from "device_sd_id".
            const Drovane::ProductIdentifier product(document.get("code").asString(),
                                                     document.get("delivery").asString(), "");
            // Only the exact text "pause" unschedules. Any other action, such as "resume" or an
            // empty text, schedules the download.
            if (action == "pause") {
                Drovane::Requests::UnscheduleDownload request;
                request.setProductIdentifier(product);
                submit(request, *message);
            } else {
                Drovane::Requests::ScheduleDownload request;
                request.setProductIdentifier(product);
                submit(request, *message);
            }
            // Leaves only the body, so that a client message does not go on to the browser part.
            return;
        }
        const WebServerEvent* command = asWebCommand(event);
        if (!command) return;
        const auto& info = command->getRequestInfo();
        const std::string prod = info.getParam("prod", 32);
        // Checked before a request is built: the browser gets its refusal at once and nothing is
        // recorded or submitted.
        if (prod.empty()) {
            refuseMissingProduct(*this, "Pause", *command);
            return;
        }
        Drovane::Requests::UnscheduleDownload request;
        request.setProductIdentifier(Drovane::ProductIdentifier(
            prod, info.getParam("delivery", 32), info.getParam("device_sd_id", 256)));
        // Links the request's own identifier to the waiting browser; it has to be in place before
        // submit, as the answer may come quickly.
        recordPendingWebRequest(request.getID().getValue(), command->getID());
        submit(request);
    });
}

}  // namespace RequestListeners
