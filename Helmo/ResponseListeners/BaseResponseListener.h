// Base of every response listener: a named Kavel listener plus the application's event
// manager (not owned; set when Root registers the listener), on which it posts answers
// for the web front and re-posted responses. Also the routes by which an answer finds
// its receiver: the browser request of its own identifier (A), the pending web map (B),
// the pending client map (C), all client applications (D), and a context listener bound
// to one request (E). Tag-bound listeners run on the core library's delivery thread,
// context listeners on the thread that re-posts the answer.
#pragma once
#include <string>

#include "Kavel/EventIdentifier.h"
#include "Ruvel/JSONDocument.h"
#include "Tessan/Message.h"
#include "core/BaseEventListener.h"
#include "platform/LockedMap_T.h"
#include "platform/ScopedLock.h"

class BaseResponseListener : public BaseEventListener {
public:
    explicit BaseResponseListener(const std::string& name);
    ~BaseResponseListener() override;

    void execute(Kavel::Event& event) override = 0;

protected:
    // "Orvik::DrovaneAppl::ResponseListeners::" + className + "::" + operation.
    static std::string logTag(const std::string& className,
                              const std::string& operation = "execute");

    // The event as the response class R, or null when it is another class or kind (a
    // listener never reads an event as a class it is not).
    template <class R>
    static const R* asResponse(const Kavel::Event& event) {
        const R* response = dynamic_cast<const R*>(&event);
        return response && event.getType() == R::getTag() ? response : nullptr;
    }

    // Route A (and B, once the identifier is found): pushes text as the answer of the
    // browser request id.
    // clean: see WebResponseEvent.
    void answerBrowser(std::string text, const Kavel::EventIdentifier& id, bool clean = false);
    // Route B: the browser request waiting for the core request number; false when none.
    static bool findWebRequest(unsigned long requestNumber, Kavel::EventIdentifier& browser);
    // Route C: the client connection waiting for the core request number; false when none.
    static bool findClientConnection(unsigned long requestNumber, long& connectionId);
    // Route C: the serialized document to one client application (kind 1, or 3 for weather).
    static void sendToClient(long connectionId, const Ruvel::JSONDocument& document,
                             int kind = Tessan::Message::KIND_PROTOCOL);
    // Route D: one message to every connected client application.
    static void broadcast(const Tessan::Message& message);

    // Route E, on the re-posting side: a copy of the response to the application's event
    // manager, which hands it to the context listener bound to its identifier.
    void repost(const Kavel::Event& response);
    // Route E, in the context listener: the request's context (an empty one when absent),
    // taken out of the request listener's map.
    template <class Context>
    static Context takeContext(Services::LockedMap_T<unsigned long, Context>& map,
                               unsigned long requestNumber) {
        ScopedLock lock(&map.getMutex());
        Context context = map[requestNumber];
        map.erase(requestNumber);
        return context;
    }
    // Route E, in the context listener after it has answered: no longer bound to the
    // request, so nothing posted later under that identifier (its own answer included)
    // comes back to it.
    void unbindFrom(const Kavel::EventIdentifier& requestId);
};
