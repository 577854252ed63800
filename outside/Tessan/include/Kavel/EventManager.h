// Event managers: listeners are bound to a type text or to one identifier; pushEvent takes
// ownership of the event and hands it to every listener bound to its type or identifier,
// then deletes it.
//
// Built with threaded=false a manager delivers in the pushing thread. Built with true it
// delivers on a thread of its own (start() begins it, stop() ends it, also in the
// destructor), high-priority events first, otherwise in push order.
// Binding and unbinding are safe from any thread, also from inside execute: a binding made
// during a delivery counts from the next event on, and a listener unbound during a
// delivery is not called by it any more. A listener bound both by type and by identifier
// gets an event once. A listener that throws is logged and the others still get the event.
#pragma once
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Kavel/Event.h"
#include "Kavel/EventListener.h"

namespace Kavel {

class EventManagerBase {
public:
    explicit EventManagerBase(bool threaded);
    virtual ~EventManagerBase();
    EventManagerBase(const EventManagerBase&) = delete;
    EventManagerBase& operator=(const EventManagerBase&) = delete;

    void addEventListener(const std::string& type, EventListener* listener);
    void addEventListener(const EventIdentifier& id, EventListener* listener);
    // Unbinds the listener from every type and identifier.
    void removeEventListener(EventListener* listener);
    void removeEventListener(const std::string& type, EventListener* listener);
    void removeEventListener(const EventIdentifier& id, EventListener* listener);
    // True when at least one listener is bound to the type (the web front answers a
    // command nobody listens to at once instead of letting it wait).
    bool hasListeners(const std::string& type);

    // Takes ownership of event.
    virtual void pushEvent(Event* event);

    // For a threaded manager: starts and stops the delivery thread. Events still queued
    // at stop are deleted undelivered.
    void start();
    void stop();
    bool isThreaded() const { return threaded_; }

protected:
    void deliver(Event* event);

private:
    void threadBody();

    bool threaded_;
    // One binding by type. The bindings are kept in one array sorted by the type's length,
    // then its text, each type's listeners in binding order: a delivery finds its type by a
    // search over contiguous entries that compares texts only of equal length.
    struct TypeBinding {
        std::string type;
        EventListener* listener;
    };
    using TypeBindings = std::vector<TypeBinding>;
    // Inline, defined and used in the manager's own source only: every delivery looks.
    static inline std::pair<TypeBindings::const_iterator, TypeBindings::const_iterator> typeRange(
        const TypeBindings& bindings, const std::string& type);

    // Shared by deliveries (read), exclusive for binding: events pushed from many threads
    // at once do not wait for one another.
    std::shared_mutex bindMutex_;
    TypeBindings byType_;
    std::multimap<unsigned long, EventListener*> byId_;

    std::mutex queueMutex_;
    std::condition_variable queueCond_;
    std::deque<Event*> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

class EventManager : public EventManagerBase {
public:
    explicit EventManager(bool threaded = false) : EventManagerBase(threaded) {}
    ~EventManager() override;
};

class PriorityEventManager : public EventManagerBase {
public:
    explicit PriorityEventManager(bool threaded = false) : EventManagerBase(threaded) {}
    ~PriorityEventManager() override;
};

}  // namespace Kavel
