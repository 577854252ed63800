/*
 * Delivers events to listeners bound to an event type or to the identifier of a single event.
 * pushEvent() takes ownership of the event and either delivers it at once on the caller's thread
 * or, in a threaded manager, queues it for the thread that start() launches and stop() ends.
 * bindMutex_ guards the bindings, queueMutex_ the queue and the stop flag; the two are not held
 * together. Listeners run with neither held, so they can push events and change bindings
 * themselves.
 */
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
// fetch_add hands out a separate number to each identifier without a lock, even when several
// threads create them at once.
std::atomic<unsigned long> nextIdentifier{1};
}

EventIdentifier::EventIdentifier() : value_(nextIdentifier.fetch_add(1)) {}

Event::~Event() = default;
EventListener::~EventListener() = default;

EventManagerBase::EventManagerBase(bool threaded) : threaded_(threaded) {}

EventManagerBase::~EventManagerBase() { stop(); }

// stop() runs again in the base destructor; after a normal stop that call finds no thread to join
// and an empty queue.
EventManager::~EventManager() { stop(); }
PriorityEventManager::~PriorityEventManager() { stop(); }

namespace {
// Shorter types first, equal lengths by their text.
bool typeBefore(const std::string& a, const std::string& b) {
    // Comparing lengths first settles many pairs without reading the text. The order is not
    // alphabetical: "z" comes before "ab".
    if (a.size() != b.size()) return a.size() < b.size();
    return std::char_traits<char>::compare(a.data(), b.data(), a.size()) < 0;
}
}  // namespace

inline std::pair<EventManagerBase::TypeBindings::const_iterator, EventManagerBase::TypeBindings::const_iterator>
EventManagerBase::typeRange(const TypeBindings& bindings, const std::string& type) {
    // Relies on byType_ staying sorted by typeBefore. With bindings for "z", "ab", "ab" and "abc",
    // the type "ab" gives the range from index 1 up to, but not including, 3. An unknown type
    // gives an empty range.
    auto first = std::lower_bound(
        bindings.begin(), bindings.end(), type,
        [](const TypeBinding& binding, const std::string& t) { return typeBefore(binding.type, t); });
    auto last = first;
    while (last != bindings.end() && last->type.size() == type.size() &&
           std::char_traits<char>::compare(last->type.data(), type.data(), type.size()) == 0)
        ++last;
    return {first, last};
}

// Does not look for an existing binding: the same pair bound twice is stored twice, and deliver()
// skips the repeat.
void EventManagerBase::addEventListener(const std::string& type, EventListener* listener) {
    std::unique_lock<std::shared_mutex> lock(bindMutex_);
    // After the type's last binding: its listeners keep their binding order.
    auto at = std::upper_bound(
        byType_.begin(), byType_.end(), type,
        [](const std::string& t, const TypeBinding& binding) { return typeBefore(t, binding.type); });
    byType_.insert(at, TypeBinding{type, listener});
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

// Removes the listener's bindings of both kinds, whatever their type or identifier.
void EventManagerBase::removeEventListener(EventListener* listener) {
    std::unique_lock<std::shared_mutex> lock(bindMutex_);
    byType_.erase(std::remove_if(byType_.begin(), byType_.end(),
                                 [listener](const TypeBinding& b) { return b.listener == listener; }),
                  byType_.end());
    eraseListener(byId_, listener);
}

void EventManagerBase::removeEventListener(const std::string& type, EventListener* listener) {
    std::unique_lock<std::shared_mutex> lock(bindMutex_);
    const auto range = typeRange(byType_, type);
    // typeRange() returns const iterators, but remove_if has to move elements, so the positions
    // are carried over to mutable ones. Only this type's range is touched and the survivors keep
    // their order, so the vector stays sorted.
    const auto first = byType_.begin() + (range.first - byType_.cbegin());
    const auto last = byType_.begin() + (range.second - byType_.cbegin());
    byType_.erase(std::remove_if(first, last,
                                 [listener](const TypeBinding& b) { return b.listener == listener; }),
                  last);
}

void EventManagerBase::removeEventListener(const EventIdentifier& id, EventListener* listener) {
    std::unique_lock<std::shared_mutex> lock(bindMutex_);
    eraseBinding(byId_, id.getValue(), listener);
}

// Looks at type bindings only; a listener bound to an identifier does not count.
bool EventManagerBase::hasListeners(const std::string& type) {
    std::shared_lock<std::shared_mutex> lock(bindMutex_);
    const auto range = typeRange(byType_, type);
    return range.first != range.second;
}

// The caller gives the event away and must not touch it afterwards: it may already be delivered
// and deleted on return. Null is ignored.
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
                // Goes behind the high-priority events already waiting and ahead of the first
                // normal one: H1 H2 N1 with a new H3 becomes H1 H2 H3 N1.
                auto pos = std::find_if(queue_.begin(), queue_.end(),
                                        [](Event* e) { return !e->isHighPriority(); });
                queue_.insert(pos, event);
            } else {
                queue_.push_back(event);
            }
            // Marks the event as handed over. Once the lock is released the delivery thread may
            // delete it, so only the null test below is allowed.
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

// The listeners of one delivery: on the stack for the usual few, on the heap beyond.
class Targets {
public:
    void push(EventListener* listener) {
        // The first eight go into the array and the ninth becomes more_[0]; operator[] undoes the
        // same split.
        if (count_ < INLINE) inline_[count_] = listener;
        else more_.push_back(listener);
        ++count_;
    }
    std::size_t size() const { return count_; }
    EventListener* operator[](std::size_t i) const { return i < INLINE ? inline_[i] : more_[i - INLINE]; }
    // True when the listener is one of the first n.
    bool among(std::size_t n, const EventListener* listener) const {
        for (std::size_t i = 0; i < n; ++i)
            if ((*this)[i] == listener) return true;
        return false;
    }

private:
    static constexpr std::size_t INLINE = 8;
    EventListener* inline_[INLINE];
    std::size_t count_ = 0;
    std::vector<EventListener*> more_;
};
}  // namespace

void EventManagerBase::deliver(Event* event) {
    // Listeners are called outside the lock, so they may bind and unbind (also themselves)
    // while the event is delivered. A listener bound both by type and by identifier gets
    // the event once.
    std::unique_ptr<Event> owned(event);  // the last listener may take it
    Targets targets;
    // Read no more once the last listener has been called: it may have taken the event.
    const std::string& type = event->getType();
    const unsigned long id = event->getID().getValue();
    {
        // Collects the targets before calling any of them, type bindings first. A listener bound
        // while this event is being delivered therefore does not get it.
        std::shared_lock<std::shared_mutex> lock(bindMutex_);
        const auto types = typeRange(byType_, type);
        for (auto it = types.first; it != types.second; ++it) targets.push(it->listener);
        if (!byId_.empty()) {
            auto ids = byId_.equal_range(id);
            for (auto it = ids.first; it != ids.second; ++it) targets.push(it->second);
        }
    }
    for (size_t i = 0; i < targets.size(); ++i) {
        EventListener* listener = targets[i];
        // Skips a listener already handled at a smaller index. If the final entry is such a
        // repeat, executeLast() is not called and owned deletes the event on return.
        if (targets.among(i, listener)) continue;
        // Before the first call no listener of this delivery has run, so the check starts with the
        // second.
        if (i > 0) {
            // An earlier listener of this delivery may have unbound (and deleted) this one.
            std::shared_lock<std::shared_mutex> lock(bindMutex_);
            const auto types = typeRange(byType_, type);
            const bool byType = std::any_of(types.first, types.second,
                                            [listener](const TypeBinding& b) { return b.listener == listener; });
            // Either kind of binding is enough to keep the listener, whichever one put it among
            // the targets.
            if (!byType && !isBound(byId_, id, listener)) continue;
        }
        std::string failure;
        // An exception ends only this listener's turn; the remaining ones still get the event.
        try {
            // Earlier listeners get a reference, since others still need the event. The last one
            // gets the unique_ptr itself and may move the event out, which is why owned is tested
            // before the failure is reported.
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
            // An exception from this call is swallowed as well: on the delivery thread, one that
            // escaped would end the process.
            if (owned) owned->listenerFailed(listener->getName(), failure);
        } catch (...) {
        }
    }
}

// Does nothing for an unthreaded manager or while a thread is still joinable. Resetting stopping_
// lets a manager run again after stop().
void EventManagerBase::start() {
    if (!threaded_) return;
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread(&EventManagerBase::threadBody, this);
}

// Events still queued are deleted without being delivered; one already being delivered is finished
// first, unless stop() is called from the delivery thread itself.
void EventManagerBase::stop() {
    std::deque<Event*> dropped;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // Set under the mutex so that the thread cannot miss the change between testing its
        // condition and going to sleep.
        stopping_ = true;
    }
    queueCond_.notify_all();
    // A listener may call stop() on the delivery thread, which cannot join itself; the loop then
    // ends once that delivery returns.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // Taken out under the lock but deleted after it, so event destructors run without holding
        // the mutex.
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
            // Tested before the queue is read, so a stop wins over events still waiting.
            if (stopping_) return;
            event = queue_.front();
            queue_.pop_front();
        }
        // Runs after the lock is released; otherwise a listener that pushes an event would block
        // on queueMutex_.
        deliver(event);
    }
}

}  // namespace Kavel
