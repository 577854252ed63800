#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>

#include "Gondal/Exception.h"
#include "Kavel/Event.h"
#include "Kavel/EventIdentifier.h"
#include "Kavel/EventListener.h"
#include "Kavel/EventManager.h"
#include "Pexo/Logger.h"

namespace Kavel {

namespace {
std::atomic<unsigned long> nextIdentifier{1};
}

EventIdentifier::EventIdentifier() : value_(nextIdentifier.fetch_add(1)) {}

Event::~Event() = default;
EventListener::~EventListener() = default;

EventManagerBase::EventManagerBase(bool threaded) : threaded_(threaded) {}

EventManagerBase::~EventManagerBase() { stop(); }

EventManager::~EventManager() { stop(); }
PriorityEventManager::~PriorityEventManager() { stop(); }

void EventManagerBase::addEventListener(const std::string& type, EventListener* listener) {
    std::unique_lock<std::shared_mutex> lock(bindMutex_);
    byType_.emplace(type, listener);
}

void EventManagerBase::addEventListener(const EventIdentifier& id, EventListener* listener) {
    std::unique_lock<std::shared_mutex> lock(bindMutex_);
    byId_.emplace(id.getValue(), listener);
}

namespace {
template <typename Map>
void eraseListener(Map& map, EventListener* listener) {
    for (auto it = map.begin(); it != map.end();) {
        if (it->second == listener) it = map.erase(it);
        else ++it;
    }
}
template <typename Map, typename Key>
void eraseBinding(Map& map, const Key& key, EventListener* listener) {
    auto range = map.equal_range(key);
    for (auto it = range.first; it != range.second;) {
        if (it->second == listener) it = map.erase(it);
        else ++it;
    }
}
}  // namespace

void EventManagerBase::removeEventListener(EventListener* listener) {
    std::unique_lock<std::shared_mutex> lock(bindMutex_);
    eraseListener(byType_, listener);
    eraseListener(byId_, listener);
}

void EventManagerBase::removeEventListener(const std::string& type, EventListener* listener) {
    std::unique_lock<std::shared_mutex> lock(bindMutex_);
    eraseBinding(byType_, type, listener);
}

void EventManagerBase::removeEventListener(const EventIdentifier& id, EventListener* listener) {
    std::unique_lock<std::shared_mutex> lock(bindMutex_);
    eraseBinding(byId_, id.getValue(), listener);
}

bool EventManagerBase::hasListeners(const std::string& type) {
    std::shared_lock<std::shared_mutex> lock(bindMutex_);
    return byType_.count(type) != 0;
}

void EventManagerBase::pushEvent(Event* event) {
    if (!event) return;
    if (!threaded_) {
        deliver(event);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (!stopping_) {
            if (event->isHighPriority()) {
                auto pos = std::find_if(queue_.begin(), queue_.end(),
                                        [](Event* e) { return !e->isHighPriority(); });
                queue_.insert(pos, event);
            } else {
                queue_.push_back(event);
            }
            event = nullptr;
        }
    }
    if (event) delete event;  // stopped manager: nobody will deliver it
    else queueCond_.notify_one();
}

namespace {
template <typename Map, typename Key>
bool isBound(const Map& map, const Key& key, const EventListener* listener) {
    auto range = map.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == listener) return true;
    return false;
}
}  // namespace

void EventManagerBase::deliver(Event* event) {
    // Listeners are called outside the lock, so they may bind and unbind (also themselves)
    // while the event is delivered. A listener bound both by type and by identifier gets
    // the event once.
    std::unique_ptr<Event> owned(event);  // the last listener may take it
    std::vector<EventListener*> targets;
    // Read no more once the last listener has been called: it may have taken the event.
    const std::string& type = event->getType();
    const unsigned long id = event->getID().getValue();
    {
        std::shared_lock<std::shared_mutex> lock(bindMutex_);
        auto types = byType_.equal_range(type);
        for (auto it = types.first; it != types.second; ++it) targets.push_back(it->second);
        auto ids = byId_.equal_range(id);
        for (auto it = ids.first; it != ids.second; ++it) targets.push_back(it->second);
    }
    for (size_t i = 0; i < targets.size(); ++i) {
        EventListener* listener = targets[i];
        if (std::find(targets.begin(), targets.begin() + i, listener) != targets.begin() + i) continue;
        if (i > 0) {
            // An earlier listener of this delivery may have unbound (and deleted) this one.
            std::shared_lock<std::shared_mutex> lock(bindMutex_);
            if (!isBound(byType_, type, listener) && !isBound(byId_, id, listener)) continue;
        }
        std::string failure;
        try {
            if (i + 1 == targets.size()) listener->executeLast(owned);
            else listener->execute(*owned);
        } catch (const Gondal::Exception& e) {
            failure = e.getDescription();
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        if (failure.empty()) continue;
        Pexo::Logger::instance().log(6, "Kavel::EventManager::pushEvent",
                                     listener->getName() + ": " + failure);
        // The event's sender may be waiting for an answer that will not come now.
        try {
            if (owned) owned->listenerFailed(listener->getName(), failure);
        } catch (...) {
        }
    }
}

void EventManagerBase::start() {
    if (!threaded_) return;
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread(&EventManagerBase::threadBody, this);
}

void EventManagerBase::stop() {
    std::deque<Event*> dropped;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        stopping_ = true;
    }
    queueCond_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        dropped.swap(queue_);
    }
    for (Event* e : dropped) delete e;
}

void EventManagerBase::threadBody() {
    for (;;) {
        Event* event = nullptr;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            queueCond_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            event = queue_.front();
            queue_.pop_front();
        }
        deliver(event);
    }
}

}  // namespace Kavel
