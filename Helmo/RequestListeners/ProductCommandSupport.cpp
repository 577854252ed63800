/*
 * Shared frame for the listeners' execute methods. runGuarded runs a listener's body, turns
 * whatever it throws into a text, logs it and, for a browser command, sends the bad-request
 * document. refuseMissingProduct sends the same kind of document for a command without a product,
 * and the caller must return after it.
 */
#include "RequestListeners/ProductCommandSupport.h"

#include <exception>

#include "Pexo/Logger.h"
#include "RequestListeners/RequestRouting.h"
#include "servers/ProtocolMessage.h"
#include "servers/WebServerEvent.h"

namespace RequestListeners {

const ProtocolMessages::ProtocolMessage* asClientMessage(const Kavel::Event& event) {
    // The pointer form of the cast gives null for another event class, where the reference form
    // would throw.
    return dynamic_cast<const ProtocolMessages::ProtocolMessage*>(&event);
}

void runGuarded(BaseEventListener& listener, const std::string& className, Kavel::Event& event,
                const std::function<void()>& body) {
    // Kept outside the try because the exception object is gone once its handler ends, while the
    // text is needed for the log line below.
    std::string problem;
    try {
        body();
        return;
    } catch (const std::exception& e) {
        problem = e.what();
    } catch (...) {
        problem = "unknown failure";
    }
    Pexo::Logger::instance().log(6, logTag(className),
                                 "Command " + event.getType() + " failed: " + problem);
    // Client messages stop here: their failure is logged but not answered.
    if (!asWebCommand(event)) return;
    // The answer itself may fail, for example when the push throws, and that must not leave the
    // guard.
    try {
        answerAtOnce(listener, event.getID(),
                     makeBadRequestDocument(std::string(), "The command could not be handled."));
    } catch (...) {
        // The web front releases the request at shutdown at the latest.
    }
}

void refuseMissingProduct(BaseEventListener& listener, const std::string& className,
                          const WebServerEvent& command) {
    Pexo::Logger::instance().log(5, logTag(className),
                                 "Refused " + command.getType() + ": no product given");
    // A throwing push is not caught here; when called from a guarded body it ends up in
    // runGuarded.
    answerAtOnce(listener, command.getID(),
                 makeBadRequestDocument(std::string(), "The product (prod) is missing."));
}

}  // namespace RequestListeners
