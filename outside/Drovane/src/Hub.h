// The inner working of Drovane::Drovane: two request queues with a worker thread each (card
// requests for the plug-in, store requests for the simulated store, so that a store request
// waiting for a chart release never holds up a card operation), the response queue and its
// delivery thread, the listener bindings, the plug-in bridge and the simulated store. Owned
// by the hub object, which lives until the process ends.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Drovane/Request.h"
#include "Drovane/Response.h"
#include "Journal.h"
#include "Kavel/EventListener.h"
#include "Kavel/EventManager.h"

namespace Drovane {

class Drovane;
class PluginBridge;
class Store;

class Hub {
public:
    explicit Hub(Drovane& owner);
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    void submit(const Request& request);
    void addListener(const std::string& tag, Kavel::EventListener* listener);
    void removeListener(const std::string* tag, Kavel::EventListener* listener);
    void addEventManager(const std::string& tag, Kavel::PriorityEventManager& manager);
    // Queues response for delivery (takes ownership); dropped after shutdown.
    void post(Response* response);
    void shutdown();
    bool isShutDown() const;

private:
    // One request queue and the worker thread that serves it.
    struct Queue {
        std::condition_variable ready;
        std::deque<std::unique_ptr<Request>> requests;
        std::thread worker;
        std::thread::id workerId;  // fixed once the thread runs
    };

    void workerBody(Queue& queue);
    void deliveryBody();
    void serve(Request& request);
    void deliver(Response& response);
    bool isBound(const std::string& tag, Kavel::EventListener* listener);
    bool hasListener(const std::string& tag);

    std::unique_ptr<Journal> journal_;
    std::unique_ptr<PluginBridge> plugins_;
    std::unique_ptr<Store> store_;

    // The request queues and the response queue have a lock each, so that the delivery
    // thread never waits for a submitting thread. stopping_ is set under both.
    std::mutex mutex_;  // the request queues
    Queue cardQueue_;
    Queue storeQueue_;
    std::mutex responseMutex_;  // responses_
    std::condition_variable responseReady_;
    std::deque<std::shared_ptr<Response>> responses_;  // shared: a listener may keep one
    std::atomic<bool> stopping_{false};

    std::mutex bindMutex_;  // listeners_
    std::multimap<std::string, Kavel::EventListener*> listeners_;
    std::mutex deliveringMutex_;  // held by the delivery thread while it calls listeners

    std::mutex shutdownMutex_;  // one shutdown at a time
    std::atomic<bool> shutDown_{false};

    std::thread delivery_;
    std::thread::id deliveryId_;  // fixed once the thread runs; read by any thread
};

}  // namespace Drovane
