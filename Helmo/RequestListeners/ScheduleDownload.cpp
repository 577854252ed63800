/*
 * Copies the parameters of a browser's download command into one ScheduleDownload request, records
 * the browser as waiting under the request's number, and submits it.
 */
#include "RequestListeners/ScheduleDownload.h"

#include "Drovane/Requests.h"
#include "RequestListeners/ProductCommandSupport.h"
#include "RequestListeners/RequestRouting.h"
#include "servers/WebServerEvent.h"

namespace RequestListeners {

ScheduleDownload::ScheduleDownload() : BaseEventListener("Download") {}

void ScheduleDownload::execute(Kavel::Event& event) {
    const WebServerEvent* command = asWebCommand(event);
    if (!command) return;
    runGuarded(*this, "ScheduleDownload", event, [&] {
        const auto& info = command->getRequestInfo();
        const std::string prod = info.getParam("prod", 32);
        const std::string delivery = info.getParam("delivery", 32);
        // Only a product that goes onto an SD card names the card.
        const std::string sdDeviceId =
            delivery == "card_program" ? info.getParam("device_sd_id", 32) : std::string();
        // Only the product is required here; the other parameters are passed on without a check of
        // their own.
        if (prod.empty()) {
            refuseMissingProduct(*this, "ScheduleDownload", *command);
            return;
        }
        Drovane::Requests::ScheduleDownload request;
        // With delivery "card_program" and card "7" the identifier holds product, delivery and
        // "7". With any other delivery the card part is empty, even if the browser sent one.
        request.setProductIdentifier(Drovane::ProductIdentifier(prod, delivery, sdDeviceId));
        request.setDownloadMode(info.getParam("mode", 32));
        request.setProgramType(info.getParam("progType", 32));
        request.setKordo(isTrue(info.getParam("is_kordo", 32)));
        request.setUsername(info.getParam("username", 256));
        request.setPassword(info.getParam("password", 256));
        // Comes before the submit, so the answer finds its browser however soon it arrives.
        recordPendingWebRequest(request.getID().getValue(), command->getID());
        submit(request);
    });
}

}  // namespace RequestListeners
