/*
 * Small helpers that carry a request from its listener to the core library and prepare the way
 * back. A listener first records who waits, under the request's number, or binds a context
 * listener to the identifier, and then calls submit; an answer is matched by that number or
 * identifier. The two pending maps are shared through ApplicationContext, and each has its own
 * lock.
 */
#include "RequestListeners/RequestRouting.h"

#include <memory>

#include "Drovane/Drovane.h"
#include "Ruvel/TaggedValue.h"
#include "core/ApplicationContext.h"
#include "servers/ProtocolMessage.h"
#include "servers/WebResponseEvent.h"
#include "servers/WebServerEvent.h"

namespace RequestListeners {

std::string logTag(const std::string& className, const std::string& operation) {
    return "Orvik::DrovaneAppl::RequestListeners::" + className + "::" + operation;
}

const WebServerEvent* asWebCommand(const Kavel::Event& event) {
    return dynamic_cast<const WebServerEvent*>(&event);
}

// Takes ownership of the answer. It is released to the event manager when there is one; without a
// manager it is deleted here and nothing is sent.
void answerAtOnce(BaseEventListener& listener, WebResponseEvent* answer) {
    std::unique_ptr<WebResponseEvent> owned(answer);
    Kavel::EventManager* manager = listener.getEventManager();
    if (manager) manager->pushEvent(owned.release());
}

Ruvel::JSONDocument makeBadRequestDocument(const std::string& operationCode,
                                           const std::string& description) {
    Ruvel::JSONDocument document;
    Ruvel::TaggedValue root = document.getDocument();
    // An empty operation code leaves the key out altogether, so the document then holds just
    // "result".
    if (!operationCode.empty()) root["operationCode"] = operationCode;
    Ruvel::TaggedValue result = root["result"];
    result["status"] = "bad_request";
    result["description"] = description;
    return document;
}

// An entry already present under the same number is replaced, not kept beside the new one.
void recordPendingWebRequest(unsigned long requestNumber, const Kavel::EventIdentifier& browser) {
    auto& map = ApplicationContext::getInstance().getPendingWebRequests();
    ScopedLock lock(&map.getMutex());
    map[requestNumber] = browser;
}

void recordPendingClientRequest(unsigned long requestNumber, long connectionId) {
    auto& map = ApplicationContext::getInstance().getPendingClientRequests();
    ScopedLock lock(&map.getMutex());
    map[requestNumber] = connectionId;
}

// A missing event manager also gives false, and in both cases nothing has been bound. Redirect
// relies on this to take its stored context back.
bool bindContextListener(BaseEventListener& owner, const std::string& contextListenerName,
                         const Kavel::EventIdentifier& requestId) {
    Kavel::EventListener* contextListener =
        ApplicationContext::getInstance().findListener(contextListenerName);
    Kavel::EventManager* manager = owner.getEventManager();
    if (!contextListener || !manager) return false;
    manager->addEventListener(requestId, contextListener);
    return true;
}

void submit(const Drovane::Request& request) {
    ApplicationContext::getInstance().getDrovaneRoot().getDrovane()->submit(request);
}

void submit(const Drovane::Request& request, const ProtocolMessages::ProtocolMessage& from) {
    ApplicationContext& context = ApplicationContext::getInstance();
    // Charged before the submit, so that the answer cannot come in ahead of the charge it is meant
    // to settle.
    context.getClientWork().charge(request.getID().getValue(), from.getConnection());
    context.getDrovaneRoot().getDrovane()->submit(request);
}

}  // namespace RequestListeners
