/*
 * Implements the routes that carry a core answer to its receiver. Browser answers become events on
 * the event manager, client messages go through the communicator, and the two lookups translate a
 * core request number into a waiting receiver. A missing event manager or communicator makes a
 * send do nothing instead of failing.
 */
#include "ResponseListeners/BaseResponseListener.h"

#include "Pexo/Logger.h"
#include "core/ApplicationContext.h"
#include "core/Communicator.h"
#include "platform/Exception.h"
#include "servers/WebResponseEvent.h"

BaseResponseListener::BaseResponseListener(const std::string& name) : BaseEventListener(name) {}

BaseResponseListener::~BaseResponseListener() = default;

std::string BaseResponseListener::logTag(const std::string& className,
                                         const std::string& operation) {
    return "Orvik::DrovaneAppl::ResponseListeners::" + className + "::" + operation;
}

void BaseResponseListener::answerBrowser(std::string text, const Kavel::EventIdentifier& id,
                                         bool clean) {
    // Checked before the event is allocated, so a dropped answer leaves no event behind without an
    // owner.
    if (!getEventManager()) {
        Pexo::Logger::instance().log(5, logTag(getName(), "answerBrowser"),
                                     "No event manager: answer dropped");
        return;
    }
    getEventManager()->pushEvent(new WebResponseEvent(std::move(text), id, clean));
}

// A miss surfaces as KeyNotFound from at() and is turned into false, leaving browser unchanged.
// The lookup does not remove the record.
bool BaseResponseListener::findWebRequest(unsigned long requestNumber,
                                          Kavel::EventIdentifier& browser) {
    try {
        browser = ApplicationContext::getInstance().getPendingWebRequests().at(requestNumber);
        return true;
    } catch (const Exceptions::KeyNotFound&) {
        return false;
    }
}

// Works like findWebRequest, on the client map: connectionId is written only when the number is
// found.
bool BaseResponseListener::findClientConnection(unsigned long requestNumber, long& connectionId) {
    try {
        connectionId =
            ApplicationContext::getInstance().getPendingClientRequests().at(requestNumber);
        return true;
    } catch (const Exceptions::KeyNotFound&) {
        return false;
    }
}

void BaseResponseListener::sendToClient(long connectionId, const Ruvel::JSONDocument& document,
                                        int kind) {
    Communicator* communicator = ApplicationContext::getInstance().getCommunicator();
    if (!communicator) return;
    communicator->send(connectionId, Tessan::Message(kind, document.serialize()));
}

void BaseResponseListener::broadcast(const Tessan::Message& message) {
    Communicator* communicator = ApplicationContext::getInstance().getCommunicator();
    if (communicator) communicator->sendBroadcast(message);
}

// Posts a clone, so the queued event does not depend on the lifetime of the response being
// delivered.
void BaseResponseListener::repost(const Kavel::Event& response) {
    if (getEventManager()) getEventManager()->pushEvent(response.clone());
}

// Removes this listener only under the given identifier; its other bindings are not named here.
void BaseResponseListener::unbindFrom(const Kavel::EventIdentifier& requestId) {
    if (getEventManager()) getEventManager()->removeEventListener(requestId, this);
}
