// What every request listener shares besides its base class: reading a browser command
// from the event, answering it at once, recording who waits for a core answer, binding a
// context listener to one request, and submitting to the core library (charged to the
// client whose message started the request). Free functions called on the thread that
// delivers the event; each map is locked for one step only.
#pragma once
#include <string>

#include "Drovane/Request.h"
#include "Kavel/Event.h"
#include "Kavel/EventIdentifier.h"
#include "Ruvel/JSONDocument.h"
#include "core/BaseEventListener.h"
#include "servers/WebResponseEvent.h"

class WebServerEvent;
namespace ProtocolMessages {
class ProtocolMessage;
}

namespace RequestListeners {

// "Orvik::DrovaneAppl::RequestListeners::" + className + "::" + operation.
std::string logTag(const std::string& className, const std::string& operation = "execute");

// The browser command the event carries, or null when the event is of another class.
const WebServerEvent* asWebCommand(const Kavel::Event& event);

// Pushes an answer to the browser request on the listener's event manager.
void answerAtOnce(BaseEventListener& listener, WebResponseEvent* answer);
// Pushes the serialized document as the answer of the browser request id.
template <class Document>
void answerAtOnce(BaseEventListener& listener, const Kavel::EventIdentifier& id,
                  const Document& document) {
    answerAtOnce(listener, WebResponseEvent::ofDocument(document, id));
}

// The small document that answers a command the listener cannot act on:
// {"operationCode"? , "result": {"status": "bad_request", "description": ...}}.
Ruvel::JSONDocument makeBadRequestDocument(const std::string& operationCode,
                                           const std::string& description);

// Request number -> waiting browser request, or -> client connection.
void recordPendingWebRequest(unsigned long requestNumber, const Kavel::EventIdentifier& browser);
void recordPendingClientRequest(unsigned long requestNumber, long connectionId);

// Binds the registered listener of that name to the request identifier on the listener's
// event manager; false when no such listener is registered.
bool bindContextListener(BaseEventListener& owner, const std::string& contextListenerName,
                         const Kavel::EventIdentifier& requestId);

// Hands the request to the core library, which copies it.
void submit(const Drovane::Request& request);
// The same for a request that the client message from started: it counts as that client's
// waiting work until it is answered (ClientWork).
void submit(const Drovane::Request& request, const ProtocolMessages::ProtocolMessage& from);

}  // namespace RequestListeners
