// The product-release barrier. Before the core library installs over a chart or removes
// one, the install-start and removal-start response listeners hand it the core library's
// wait event with syncRemove. The barrier's worker thread then refuses new client
// connections, broadcasts a "release_prod" notice, waits until every client application
// connected at that moment has confirmed ("release_prod_confirm") or disconnected (or the
// core library's release time-out has passed), lets new connections in again and signals
// the core library's event. Releases are served one at a
// time, in arrival order.
//
// Created by Root (its worker starts in the constructor) and bound to "INTR_ConnectionLost"
// and "release_prod_confirm"; deleted by Root's teardown, which ends the worker and lets
// every release still waiting go. syncRemove runs on the core library's thread, execute on
// the application server's connection threads, loop on the worker.
// Lock order: the barrier lock, then the queue's or the communicator's lock.
#pragma once
#include <atomic>
#include <set>
#include <string>

#include "Gondal/Win32Event.h"
#include "Tessan/WorkingThread.h"
#include "core/BaseEventListener.h"
#include "platform/Event_T.h"
#include "platform/Mutex_T.h"
#include "servers/ReleaseRequestQueue.h"

class Communicator;

namespace ProductManagement {

class ResponseBarrier final : public BaseEventListener {
public:
    static const char NAME[];          // "ResponseBarrier"
    static const char CONFIRM_TYPE[];  // "release_prod_confirm"

    ResponseBarrier();
    // Ends the worker (also one waiting for confirmations) and signals the core event of
    // every release it had not finished.
    ~ResponseBarrier() override;

    // Queues the release of a product, or signals coreEvent at once when no client
    // application is connected. Returns at once.
    void syncRemove(Gondal::Win32Event* coreEvent, const std::string& code,
                    const std::string& path, const std::string& type);

    // Takes "release_prod_confirm" messages and ConnectionLost events; ignores the rest.
    void execute(Kavel::Event& event) override;

    // Connections the current release still waits for (for tests and diagnostics).
    std::set<long> getPending() const;

private:
    // One release served; false ends the worker.
    bool loop();
    void serve(const ReleaseRequest& request);
    void handleResponse(long connectionId);
    void handleDisconnection(long connectionId);
    // Removes a connection from the pending set and signals joinAll when it is empty.
    void release(long connectionId, const char* operation);
    bool synchIsNeeded();
    // Fills the pending set and broadcasts the notice; false when nobody listens.
    bool synchronizeOnReleaseNotification(const ReleaseRequest& request);
    void signal();
    static void signalCore(const ReleaseRequest& request, const std::string& operation);
    static Communicator* communicator();

    ReleaseRequestQueue queue_;
    mutable Mutex_T<> barrierLock_;  // guards pending_ and the reset of joinAll_
    Event_T<> joinAll_;              // both flags false: the pending set became empty
    std::set<long> pending_;         // connections yet to confirm the current release
    std::atomic<bool> aborted_{false};  // set (under barrierLock_) when the barrier ends
    Tessan::WorkingThread worker_{[this] { return loop(); }};
};

}  // namespace ProductManagement
