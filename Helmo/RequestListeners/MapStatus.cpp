/*
 * Translates three kinds of status question into core requests. execute chooses the handler by
 * event class and, for client messages, by type. The browser path picks one of four requests by
 * "mode" and records the browser for the answer; the "availprods" path records the client
 * connection instead; the update check records nobody. All three run under runGuarded, so a
 * failing handler is logged there.
 */
#include "RequestListeners/MapStatus.h"

#include "Drovane/Requests.h"
#include "Pexo/Logger.h"
#include "RequestListeners/ProductCommandSupport.h"
#include "RequestListeners/RequestRouting.h"
#include "servers/ProtocolMessage.h"
#include "servers/WebServerEvent.h"

namespace RequestListeners {

namespace {
// The one client message that asks for the remote status; the other asks for the local one.
const char* const CHECK_UPDATES = "checkupdates";
}  // namespace

MapStatus::MapStatus() : BaseEventListener("MapStatus") {}

void MapStatus::execute(Kavel::Event& event) {
    if (!isBoundTo(event)) return;
    runGuarded(*this, "MapStatus", event, [&] {
        if (const WebServerEvent* command = asWebCommand(event)) {
            handleWebRequest(*command);
        } else if (const auto* message = asClientMessage(event)) {
            // Every bound client message other than "checkupdates" is taken as the question for
            // local products.
            if (event.getType() == CHECK_UPDATES) handleCheckUpdates(*message);
            else handleApplicationRequest(*message);
        }
    });
}

void MapStatus::handleWebRequest(const WebServerEvent& event) {
    const auto& info = event.getRequestInfo();
    const std::string mode = info.getParam("mode", 32);
    Pexo::Logger::instance().log(3, logTag("MapStatus", "handleWebRequest"),
                                 "MapStatus Web Request: mode = " + mode);
    const std::string username = info.getParam("username", 256);
    const std::string password = info.getParam("password", 256);
    const std::string sdDeviceId = info.getParam("device_sd_id", 256);
    // The two flags use different spellings: "is_kordo" counts only as "true" and "fsyn" only as
    // "1", so "is_kordo" with "1" is false.
    const bool kordo = isTrue(info.getParam("is_kordo", 32));
    const bool synchronize = isOne(info.getParam("fsyn", 32));

    // Shared ending of the four modes. The request has its own identifier, so the pair with the
    // browser's identifier is recorded first; submitting earlier could let an answer arrive with
    // no browser known for it.
    auto route = [&](const Drovane::Request& request) {
        recordPendingWebRequest(request.getID().getValue(), event.getID());
        submit(request);
    };
    if (mode == "l") {
        Drovane::Requests::LocalChartsStatus request;
        // The user name and password go along only for a kordo question; a plain local status is
        // submitted with the request's defaults.
        if (kordo) {
            request.setKordo(true);
            request.setUsername(username);
            request.setPassword(password);
        }
        route(request);
    } else if (mode == "ls") {
        // This mode reads neither flag: "is_kordo" and "fsyn" have no effect on it.
        Drovane::Requests::LocalSDChartsStatus request;
        request.setUsername(username);
        request.setPassword(password);
        request.setSdDeviceId(sdDeviceId);
        route(request);
    } else if (mode == "s") {
        // Here "fsyn" decides about synchronizing, and the credentials are set whatever "is_kordo"
        // says.
        Drovane::Requests::SdCardChartsStatus request;
        request.setSynchronize(synchronize);
        request.setUsername(username);
        request.setPassword(password);
        request.setSdDeviceId(sdDeviceId);
        route(request);
    } else {
        // Any other mode, an empty one included, ends here as a remote status, so a mistyped mode
        // is not refused.
        Drovane::Requests::RemoteChartsStatus request;
        request.setSynchronize(synchronize);
        request.setKordo(kordo);
        // setKordo is called with either value, but the credentials are left out unless it is
        // true.
        if (kordo) {
            request.setUsername(username);
            request.setPassword(password);
        }
        route(request);
    }
}

void MapStatus::handleApplicationRequest(const ProtocolMessages::ProtocolMessage& message) {
    const std::string tag = logTag("MapStatus");
    Pexo::Logger::instance().log(4, tag, "Handling application request 'availprod'...");
    Drovane::Requests::LocalChartsStatus request;
    // The connection takes the place of the browser's identifier, and as on the browser path it
    // must be known before the request goes out.
    recordPendingClientRequest(request.getID().getValue(), message.getConnectionId());
    submit(request, message);
    Pexo::Logger::instance().log(4, tag, "Application request 'availprod' handled.");
}

// The answer reaches the clients as the "updates" notification; nobody waits for it.
void MapStatus::handleCheckUpdates(const ProtocolMessages::ProtocolMessage& message) {
    Drovane::Requests::RemoteChartsStatus request;
    // Synchronizing is fixed on here, whereas the browser path lets "fsyn" decide.
    request.setSynchronize(true);
    submit(request, message);
}

}  // namespace RequestListeners
