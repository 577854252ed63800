/*
 * Carries requests and responses between threads. submit() copies a request into the card or the
 * store queue, whose worker hands it to the plug-in bridge or the store. Both are given post() for
 * their answers, and the delivery thread calls the listeners bound to the response's type, one
 * response at a time. The constructor starts the three threads; shutdown() sets stopping_, wakes
 * and joins them, and drops what is still queued. Where the two locks nest, deliveringMutex_ is
 * taken before bindMutex_.
 */
#include "Hub.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "Drovane/Drovane.h"
#include "Gondal/Exception.h"
#include "PluginBridge.h"
#include "Pexo/Logger.h"
#include "Store.h"

namespace Drovane {

namespace {
const char* const TAG = "Drovane::Drovane";

void logFailure(const std::string& where, const std::string& text) {
    Pexo::Logger::instance().log(6, TAG, where + ": " + text);
}
}  // namespace

Hub::Hub(Drovane& owner)
    : journal_(new Journal()),
      plugins_(new PluginBridge(owner, [this](Response* r) { post(r); })),
      store_(new Store([this](Response* r) { post(r); },
                       [this](const std::string& tag) { return hasListener(tag); },
                       [this] { return plugins_->chartManagement(); })) {
    // Started last, as the workers use the bridge and the store from their first request on.
    for (Queue* queue : {&cardQueue_, &storeQueue_}) {
        queue->worker = std::thread(&Hub::workerBody, this, std::ref(*queue));
        queue->workerId = queue->worker.get_id();
    }
    delivery_ = std::thread(&Hub::deliveryBody, this);
    deliveryId_ = delivery_.get_id();
}

Hub::~Hub() {
    shutdown();
    // A shutdown run on one of our threads could not join that thread.
    for (std::thread* thread : {&cardQueue_.worker, &storeQueue_.worker, &delivery_}) {
        if (!thread->joinable()) continue;
        if (thread->get_id() == std::this_thread::get_id()) thread->detach();
        else thread->join();
    }
}

void Hub::submit(const Request& request) {
    // The queue gets its own copy, so the caller may drop the request as soon as submit() returns.
    std::unique_ptr<Request> copy(request.clone());
    Queue& queue = dynamic_cast<const KordoRequest*>(&request) ? cardQueue_ : storeQueue_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            Pexo::Logger::instance().log(3, TAG, "Request " + request.getType() +
                                                     " submitted after shutdown: ignored");
            return;
        }
        // Written under the queue lock: the journal keeps the order of submission, even if a
        // high-priority request is moved forward below, and a request has its line before a worker
        // can take it.
        journal_->write(*copy);
        if (copy->isHighPriority()) {
            // Ahead of every normal request, behind earlier high-priority ones.
            auto pos = std::find_if(queue.requests.begin(), queue.requests.end(),
                                    [](const std::unique_ptr<Request>& r) { return !r->isHighPriority(); });
            // With H1, N1, N2 waiting, H2 goes in before N1.
            queue.requests.insert(pos, std::move(copy));
        } else {
            queue.requests.push_back(std::move(copy));
        }
    }
    queue.ready.notify_one();
}

void Hub::addListener(const std::string& tag, Kavel::EventListener* listener) {
    if (!listener) return;
    std::lock_guard<std::mutex> lock(bindMutex_);
    auto range = listeners_.equal_range(tag);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == listener) return;
    listeners_.emplace(tag, listener);
}

// A null tag matches every binding of the listener. bindMutex_ is released before the wait below,
// because the delivery thread takes it while holding deliveringMutex_; holding both here in the
// other order could deadlock. On the delivery thread itself the wait is left out, as that thread
// already holds the mutex.
void Hub::removeListener(const std::string* tag, Kavel::EventListener* listener) {
    {
        std::lock_guard<std::mutex> lock(bindMutex_);
        for (auto it = listeners_.begin(); it != listeners_.end();) {
            if (it->second == listener && (!tag || it->first == *tag)) it = listeners_.erase(it);
            else ++it;
        }
    }
    // Wait until the delivery thread has left any listener call in progress, so that the
    // caller may delete the listener when this returns.
    if (std::this_thread::get_id() != deliveryId_) {
        std::lock_guard<std::mutex> wait(deliveringMutex_);
    }
}

void Hub::addEventManager(const std::string& tag, Kavel::PriorityEventManager& manager) {
    plugins_->relay(tag, manager);
}

void Hub::post(Response* response) {
    // Ownership is taken before any test, so a response that is dropped is also deleted.
    std::shared_ptr<Response> owned(response);
    if (!owned) return;
    {
        std::lock_guard<std::mutex> lock(responseMutex_);
        if (stopping_) return;  // too late: nobody may be called any more
        responses_.push_back(std::move(owned));
    }
    responseReady_.notify_one();
}

// Turns true only at the end of shutdown(); submit() and post() refuse work earlier, from
// stopping_ on.
bool Hub::isShutDown() const { return shutDown_; }

void Hub::shutdown() {
    std::lock_guard<std::mutex> once(shutdownMutex_);
    if (shutDown_) return;
    {
        // With both locks held, no thread can be between testing stopping_ and going to sleep,
        // where it would miss the wake-up that follows.
        std::scoped_lock lock(mutex_, responseMutex_);
        stopping_ = true;
    }
    cardQueue_.ready.notify_all();
    storeQueue_.ready.notify_all();
    responseReady_.notify_all();
    // Must come before the joins, since the store worker may be inside a request that is waiting.
    store_->interrupt();
    // Called on one of our own threads (from a listener), that thread ends when the call
    // returns to its loop; it cannot be joined here.
    const auto self = std::this_thread::get_id();
    for (Queue* queue : {&cardQueue_, &storeQueue_})
        if (queue->worker.joinable() && queue->workerId != self) queue->worker.join();
    if (delivery_.joinable() && deliveryId_ != self) delivery_.join();
    {
        std::scoped_lock lock(mutex_, responseMutex_);
        cardQueue_.requests.clear();
        storeQueue_.requests.clear();
        responses_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(bindMutex_);
        listeners_.clear();
    }
    shutDown_ = true;
    Pexo::Logger::instance().log(3, TAG, "Core library stopped");
}

void Hub::workerBody(Queue& queue) {
    for (;;) {
        std::unique_ptr<Request> request;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            queue.ready.wait(lock, [&] { return stopping_ || !queue.requests.empty(); });
            // Tested before the queue is, so requests still waiting at shutdown are not served.
            if (stopping_) return;
            request = std::move(queue.requests.front());
            queue.requests.pop_front();
        }
        serve(*request);
    }
}

void Hub::serve(Request& request) {
    // An exception leaving a thread's function would end the process. Here it costs only this
    // request: it is logged, no response is posted for it, and the worker goes on.
    try {
        if (auto* card = dynamic_cast<KordoRequest*>(&request)) plugins_->serve(*card);
        else store_->serve(request);
    } catch (const Gondal::Exception& e) {
        logFailure("Serving " + request.getType(), e.getDescription());
    } catch (const std::exception& e) {
        logFailure("Serving " + request.getType(), e.what());
    } catch (...) {
        logFailure("Serving " + request.getType(), "unknown exception");
    }
}

void Hub::deliveryBody() {
    std::deque<std::shared_ptr<Response>> batch;
    for (;;) {
        {
            // Every response queued so far, in one take: posting threads meet the lock once
            // per batch, not once per response.
            std::unique_lock<std::mutex> lock(responseMutex_);
            responseReady_.wait(lock, [this] { return stopping_ || !responses_.empty(); });
            if (stopping_) return;
            // batch is empty at this point, so the swap also leaves responses_ empty for the
            // posting threads.
            batch.swap(responses_);
        }
        for (; !batch.empty(); batch.pop_front()) {
            if (stopping_) return;
            // Taken anew for each response, so that removeListener() need not wait for a whole
            // batch.
            std::lock_guard<std::mutex> delivering(deliveringMutex_);
            deliver(*batch.front());
        }
    }
}

bool Hub::hasListener(const std::string& tag) {
    std::lock_guard<std::mutex> lock(bindMutex_);
    return listeners_.count(tag) != 0;
}

// Asked again right before each call. If a listener is unbound just after this test,
// removeListener() still waits on deliveringMutex_ until the call is over, so the pointer stays
// valid.
bool Hub::isBound(const std::string& tag, Kavel::EventListener* listener) {
    std::lock_guard<std::mutex> lock(bindMutex_);
    auto range = listeners_.equal_range(tag);
    return std::any_of(range.first, range.second,
                       [listener](const std::pair<const std::string, Kavel::EventListener*>& b) {
                           return b.second == listener;
                       });
}

void Hub::deliver(Response& response) {
    const std::string& tag = response.getType();
    // Works on a copy, so listeners run without bindMutex_ and may bind or unbind from within
    // execute(). One that is added meanwhile gets only later responses.
    std::vector<Kavel::EventListener*> targets;
    {
        std::lock_guard<std::mutex> lock(bindMutex_);
        auto range = listeners_.equal_range(tag);
        for (auto it = range.first; it != range.second; ++it) targets.push_back(it->second);
    }
    for (Kavel::EventListener* listener : targets) {
        // A listener unbound by an earlier listener of this response is skipped.
        if (!isBound(tag, listener)) continue;
        // An earlier listener may have called shutdown(); the remaining ones are then left out.
        if (stopping_) return;
        try {
            listener->execute(response);
        } catch (const Gondal::Exception& e) {
            logFailure(listener->getName() + " on " + tag, e.getDescription());
        } catch (const std::exception& e) {
            logFailure(listener->getName() + " on " + tag, e.what());
        } catch (...) {
            logFailure(listener->getName() + " on " + tag, "unknown exception");
        }
    }
}

}  // namespace Drovane
