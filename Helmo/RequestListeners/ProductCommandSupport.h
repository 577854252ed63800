// What the chart, product, download and SD request listeners share: the whole-text flag
// tests, the guard that keeps every exception inside execute, and the answer to a browser
// command that names no product. Free functions, called on the thread that delivers the
// event.
#pragma once
#include <functional>
#include <string>

#include "Kavel/Event.h"
#include "core/BaseEventListener.h"

class WebServerEvent;
namespace ProtocolMessages {
class ProtocolMessage;
}

namespace RequestListeners {

// Flags compare the whole text: exactly "1", exactly "true".
inline bool isOne(const std::string& text) { return text == "1"; }
inline bool isTrue(const std::string& text) { return text == "true"; }

// The event as a client message, or null when it is of another class.
const ProtocolMessages::ProtocolMessage* asClientMessage(const Kavel::Event& event);

// Runs body; anything it throws is logged at level 6 under the class's tag and, when the
// event is a browser command, answered with the bad-request document, so the browser
// never waits for an answer that cannot come.
void runGuarded(BaseEventListener& listener, const std::string& className, Kavel::Event& event,
                const std::function<void()>& body);

// A product command without "prod" submits nothing; the browser gets the bad-request
// document at once.
void refuseMissingProduct(BaseEventListener& listener, const std::string& className,
                          const WebServerEvent& command);

}  // namespace RequestListeners
