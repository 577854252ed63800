/*
 * The public face of the library: each call on Drovane is passed to its Hub, which owns the queues
 * and threads. Root hands out the one process-wide object, made on the first getDrovane() call.
 */
#include "Drovane/Drovane.h"

#include "Drovane/Root.h"
#include "Hub.h"

namespace Drovane {

Request::~Request() = default;
Response::~Response() = default;

Drovane::Drovane() : hub_(new Hub(*this)) {}
Drovane::~Drovane() = default;

void Drovane::submit(const Request& request) { hub_->submit(request); }

void Drovane::addListener(const std::string& tag, Kavel::EventListener* listener) {
    hub_->addListener(tag, listener);
}

void Drovane::removeListener(const std::string& tag, Kavel::EventListener* listener) {
    hub_->removeListener(&tag, listener);
}

// A null tag tells the hub to remove the listener from all tags.
void Drovane::removeListener(Kavel::EventListener* listener) { hub_->removeListener(nullptr, listener); }

void Drovane::addEventManager(const std::string& tag, Kavel::PriorityEventManager& manager) {
    hub_->addEventManager(tag, manager);
}

void Drovane::addEventManager(const std::string& tag, Kavel::PriorityEventManager* manager) {
    if (manager) hub_->addEventManager(tag, *manager);
}

void Drovane::postResponse(Response* response) { hub_->post(response); }

void Drovane::shutdown() { hub_->shutdown(); }

bool Drovane::isShutDown() const { return hub_->isShutDown(); }

Drovane* Root::getDrovane() {
    // Never destroyed: listeners and plug-in threads may reach it until the process ends.
    static Drovane* hub = new Drovane();
    return hub;
}

// If nobody has used the hub yet, this creates it, threads included, and stops it at once.
void Root::shutdown() { getDrovane()->shutdown(); }

}  // namespace Drovane
