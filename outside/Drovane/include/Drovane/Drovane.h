// The core library's hub: takes requests (submit), answers them on its own threads and
// delivers every response to the listeners bound to the response's tag.
//
// Threads: submit copies the request into a queue and returns. One worker thread serves
// the queue: card requests go to the card plug-in's listeners, every other request to the
// simulated chart store. One delivery thread hands responses to the bound listeners, in
// the order they were produced (Init, Progress, final), and logs what a listener throws.
// Owner: the process (Drovane::Root); the hub is never destroyed.
//
// Note for code inside namespace Drovane (the plug-in classes): there the name Drovane
// means this class, so write ::Drovane::Responses::WriteCard, or Responses::WriteCard.
#pragma once
#include "Drovane/Api.h"
#include <memory>
#include <string>

#include "Drovane/Request.h"
#include "Drovane/Response.h"
#include "Kavel/EventListener.h"
#include "Kavel/EventManager.h"

namespace Drovane {

class Hub;  // the inner working (src/Hub.h)

class DROVANE_API Drovane {
public:
    Drovane();
    ~Drovane();
    Drovane(const Drovane&) = delete;
    Drovane& operator=(const Drovane&) = delete;

    // Queues a copy of request; its responses arrive later on the delivery thread.
    // Ignored (and logged) after shutdown.
    void submit(const Request& request);

    // Every later response of tag goes to listener->execute on the delivery thread. The
    // caller keeps the listener; binding the same pair twice delivers once.
    void addListener(const std::string& tag, Kavel::EventListener* listener);
    // Unbinds listener from tag (or from every tag). When it returns, the delivery thread
    // is no longer inside that listener (unless called from that listener itself), so the
    // caller may delete it.
    void removeListener(const std::string& tag, Kavel::EventListener* listener);
    void removeListener(Kavel::EventListener* listener);

    // The plug-in names the manager on which it posts responses of tag; they are relayed
    // to the listeners bound to tag.
    void addEventManager(const std::string& tag, Kavel::PriorityEventManager& manager);
    void addEventManager(const std::string& tag, Kavel::PriorityEventManager* manager);

    // Delivers a response that no request asked for (a removal or download the core
    // library started itself). Takes ownership.
    void postResponse(Response* response);

    // Stops the threads (joined unless called on one of them), drops queued work; later
    // submits are ignored and no listener is called any more. Safe to call twice.
    void shutdown();
    bool isShutDown() const;

private:
    std::unique_ptr<Hub> hub_;
};

}  // namespace Drovane
