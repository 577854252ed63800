// The three card commands that carry their inputs in the query: canceloperation,
// enumeratedevices and cardinfo.
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Messages/JSONCancelOperation.h"
#include "RequestListeners/CancelOperation.h"
#include "RequestListeners/CardInfo.h"
#include "RequestListeners/EnumerateDevices.h"
#include "RequestListeners/RequestRouting.h"
#include "core/ApplicationContext.h"
#include "servers/WebServerEvent.h"

namespace RequestListeners {

namespace {
// Longest device or slot text taken from the query. Longer ones are cut to this length rather than
// refused, unlike the operation code.
const long PARAMETER_LIMIT = 256;
}

CancelOperation::CancelOperation() : CardCommandListener("CancelOperation", "CancelOperation") {}

void CancelOperation::handle(const WebServerEvent& event) {
    // Throws for an unusable code before any request exists, so execute's refusal is then the
    // browser's one answer.
    const std::string code = readOperationCode(event);
    // Built without the browser's identifier: a successful cancel is answered by the
    // stopped operation under its own identifier, so the browser is answered here.
    Drovane::Requests::CancelOperation request;
    request.setOperationCode(code);
    logType("GOT TYPE ", event);
    submit(request);
    // Sent after submit, so a throw there leads to the error answer alone. It carries the event's
    // identifier, which the request was built without, together with the code to be stopped.
    answerAtOnce(*this, event.getID(),
                 JSONCancelOperation(Drovane::Responses::CancelOperation(event.getID(), code)));
}

EnumerateDevices::EnumerateDevices()
    : CardCommandListener("EnumerateDevices", "EnumerateDevices") {}

void EnumerateDevices::handle(const WebServerEvent& event) {
    const std::string code = readOperationCode(event);
    Drovane::Requests::EnumerateDevices request(event.getID());
    // Opened under the same code that the request carries, and before submit, so that the record
    // is there when the operation starts to report.
    ApplicationContext::getInstance().createOperationProgress(code, "enumeratedevices");
    request.setOperationCode(code);
    logType(" GOT TYPE", event);
    submit(request);
}

CardInfo::CardInfo() : CardCommandListener("CardInfo", "CardInfo") {}

// Takes its inputs from the query, then opens the record and submits. Device and slot are not
// checked here: if absent or empty they are no reason for a BadCommand.
void CardInfo::handle(const WebServerEvent& event) {
    const std::string code = readOperationCode(event);
    const auto& info = event.getRequestInfo();
    const std::string device = info.getParam("device", PARAMETER_LIMIT);
    const std::string slot = info.getParam("slot", PARAMETER_LIMIT);
    // Carries the event's identifier, unlike the cancel request, because here the core library's
    // answer is the one the browser waits for.
    Drovane::Requests::CardInfo request(event.getID());
    ApplicationContext::getInstance().createOperationProgress(code, "cardinfo");
    request.setOperationCode(code);
    request.setDevice(device);
    request.setSlot(slot);
    logType("GOT TYPE ", event);
    submit(request);
}

}  // namespace RequestListeners
