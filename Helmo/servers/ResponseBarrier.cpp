/*
 * Holds back a chart release until the connected clients have answered. syncRemove either signals
 * the core event on the caller's thread or queues a request; the worker's loop pops it, and serve
 * refuses new connections, fills pending_, broadcasts the notice and waits on joinAll_. Answers
 * come in on other threads through execute, which takes the sender out of pending_; the one that
 * empties the set signals joinAll_ and wakes the worker. barrierLock_ ties these threads together:
 * it covers pending_, the reset of joinAll_ and the check of aborted_ before a push or a notice.
 */
#include "servers/ResponseBarrier.h"

#include <vector>

#include "Drovane/ReleaseTimeout.h"
#include "Pexo/Logger.h"
#include "Tessan/Exception.h"
#include "core/ApplicationContext.h"
#include "platform/ScopedLock.h"
#include "servers/ConnectionLost.h"
#include "servers/MessageBuilders.h"
#include "servers/ProtocolMessage.h"
#include "servers/ServerCommunicator.h"

namespace ProductManagement {

namespace {

std::string tag(const std::string& operation) {
    return "Orvik::DrovaneAppl::ProductManagement::ResponseBarrier::" + operation;
}

void log(int level, const char* operation, const std::string& text) {
    Pexo::Logger::instance().log(level, tag(operation), text);
}

}  // namespace

const char ResponseBarrier::NAME[] = "ResponseBarrier";
const char ResponseBarrier::CONFIRM_TYPE[] = "release_prod_confirm";

ResponseBarrier::ResponseBarrier() : BaseEventListener(NAME) {
    // The worker is the last member: it sees a whole object.
    worker_.start();
}

ResponseBarrier::~ResponseBarrier() {
    worker_.requireTermination();
    {
        // Under the barrier lock, so a worker about to send a notice either sees the flag
        // or is already waiting when joinAll is signalled.
        ScopedLock lock(barrierLock_);
        aborted_ = true;
        joinAll_.signal();
    }
    // Wakes a worker that is blocked in pop: the pop throws ForcedAbortException and loop returns
    // false.
    queue_.abort();
    // Joined before the queue is drained, so the worker can no longer take a request that is
    // signalled here.
    worker_.join();
    // The core library waits on each of these; it goes on (or shuts down) on its own.
    for (const ReleaseRequest& request : queue_.drain()) signalCore(request, "~ResponseBarrier");
}

Communicator* ResponseBarrier::communicator() {
    return ApplicationContext::getInstance().getCommunicator();
}

std::set<long> ResponseBarrier::getPending() const {
    ScopedLock lock(barrierLock_);
    return pending_;
}

// A request without a core event has nobody to wake and is passed over.
void ResponseBarrier::signalCore(const ReleaseRequest& request, const std::string& operation) {
    if (!request.coreEvent) return;
    log(4, operation.c_str(), "Empty connection set: signaling...");
    request.coreEvent->signal();
    log(4, operation.c_str(), "Signal ended.");
}

// getConnectionIds takes the communicator's lock, here with barrierLock_ already held when
// syncRemove asks. Code that holds the communicator's lock must therefore not call into the
// barrier.
bool ResponseBarrier::synchIsNeeded() {
    Communicator* server = communicator();
    const bool needed = server && !server->getConnectionIds().empty();
    log(4, "synchIsNeeded", needed ? "Barrier Synch is needed" : "Barrier Synch is not needed");
    return needed;
}

void ResponseBarrier::syncRemove(Gondal::Win32Event* coreEvent, const std::string& code,
                                 const std::string& path, const std::string& type) {
    ReleaseRequest request{coreEvent, code, path, type};
    ScopedLock lock(barrierLock_);
    // The check and the push share one hold of barrierLock_. Once the destructor has set aborted_,
    // nothing more is queued, so its drain finds the last of the requests; a later caller gets its
    // event signalled at once.
    if (!aborted_ && synchIsNeeded()) {
        log(1, "syncRemove", "BARRIER: synching needed push request for: " + code);
        queue_.push(request);
        return;
    }
    signalCore(request, "syncRemove");
}

bool ResponseBarrier::loop() {
    log(4, "loop", "BARRIER: peeking request");
    ReleaseRequest request;
    try {
        request = queue_.pop();
    } catch (const Tessan::Exceptions::ForcedAbortException&) {
        log(6, "loop", "Abort received on the queue, the thread is exiting...");
        return false;
    }
    serve(request);
    return true;
}

void ResponseBarrier::serve(const ReleaseRequest& request) {
    // Turns false only when the wait times out. With no client left, an abort or an exception it
    // stays true, so the core library is not left waiting for a release that nobody works on.
    bool released = true;
    try {
        Communicator* server = communicator();
        // Asked again: the clients may have gone since the request was queued.
        if (server && synchIsNeeded()) {
            log(4, "loop", "Locking new connections...");
            // Comes before the connection set is read: a client let in after that would be missing
            // from pending_, and the wait would not cover it.
            server->lockNewConnections();
            // Connections come back on every path, also when the notice cannot be sent.
            struct Unlock {
                Communicator* server;
                ~Unlock() {
                    server->unlockNewConnections();
                    log(4, "loop", "Unlocked new connections.");
                }
            } unlock{server};
            // The core library gives a release up after its time-out; waiting longer would
            // only keep new clients out for nothing, and signalling it then would let the
            // core go on over a chart that a client still holds.
            if (synchronizeOnReleaseNotification(request) && !joinAll_.wait(Drovane::releaseTimeoutMs())) {
                log(3, "loop", "BARRIER: release not confirmed in time for: " + request.code);
                released = false;
            }
        }
    } catch (const std::exception& e) {
        log(6, "loop", std::string("Release failed, letting the core library go on: ") + e.what());
    }
    // Unlock has already run at the end of its block, so new connections are accepted again before
    // the core library goes on.
    if (released) signalCore(request, "loop");
}

bool ResponseBarrier::synchronizeOnReleaseNotification(const ReleaseRequest& request) {
    ScopedLock lock(barrierLock_);
    // False makes serve skip the wait and signal the core event directly.
    if (aborted_) return false;
    Communicator* server = communicator();
    pending_ = server ? server->getConnectionIds() : std::set<long>();
    if (pending_.empty()) {
        log(4, "synchronizeOnReleaseNotification",
            "No connection available in the set: nobody is listening for broadcast.");
        return false;
    }
    log(1, "synchronizeOnReleaseNotification",
        "BARRIER: reset joinAll synch event for:" + request.code);
    // A signal may be left over from an earlier release: if A times out with 7 pending and 7
    // confirms later, the set becomes empty and joinAll_ is signalled, and the wait for B would
    // end at once. The reset precedes the broadcast and release needs barrierLock_, so no answer
    // to the new notice is lost.
    joinAll_.reset();
    server->sendBroadcast(MessageBuilders::ReleaseProductNotify(request.code, request.path,
                                                                 request.type));
    return true;
}

// Exceptions end here and are logged; they do not reach the thread that delivers the event.
void ResponseBarrier::execute(Kavel::Event& event) {
    try {
        if (event.getType() == CONFIRM_TYPE) {
            auto* message = dynamic_cast<ProtocolMessages::ProtocolMessage*>(&event);
            if (!message) return;
            log(4, "execute", "Release Prod Confirm - handling response");
            handleResponse(message->getConnectionId());
            log(4, "execute", "Release Prod Confirm - response handled");
        } else if (event.getType() == ProtocolMessages::ConnectionLost::TYPE) {
            auto* lost = dynamic_cast<ProtocolMessages::ConnectionLost*>(&event);
            if (lost) handleDisconnection(lost->getConnectionId());
        }
    } catch (const std::exception& e) {
        log(6, "execute", std::string("Event not handled: ") + e.what());
    }
}

void ResponseBarrier::handleResponse(long connectionId) {
    log(1, "handleResponse", "BARRIER: response received");
    release(connectionId, "handleResponse");
}

void ResponseBarrier::handleDisconnection(long connectionId) {
    log(1, "handleDisconnection", "BARRIER: disconnection detected");
    release(connectionId, "handleDisconnection");
}

// With pending_ {3, 7}, a confirmation from 3 leaves {7} and the worker sleeps on; the loss of 7
// leaves the set empty and wakes it. A repeated or unknown id erases nothing. If the set is empty
// already, joinAll_ is signalled although no release waits, which the next reset clears.
void ResponseBarrier::release(long connectionId, const char* operation) {
    ScopedLock lock(barrierLock_);
    pending_.erase(connectionId);
    if (pending_.empty()) {
        log(4, operation, "Empty connection set: signaling...");
        signal();
        log(4, operation, "Signal ended.");
    }
}

void ResponseBarrier::signal() {
    log(4, "signal", "BARRIER: signalling joinAll");
    joinAll_.signal();
}

}  // namespace ProductManagement
