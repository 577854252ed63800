// The product-release barrier's queue: release requests in arrival order, taken one at a
// time by the barrier's worker, which blocks while the queue is empty. Owned by the
// ResponseBarrier; push runs on the core library's thread, pop on the worker, abort on the
// thread that destroys the barrier.
#pragma once
#include <deque>
#include <string>
#include <vector>

#include "Gondal/Win32Event.h"
#include "platform/Event_T.h"
#include "platform/Mutex_T.h"

namespace ProductManagement {

// One queued release: the core library's wait event (not owned) to signal when every client
// application has let the product go, and the product's code name, path and type.
struct ReleaseRequest {
    Gondal::Win32Event* coreEvent = nullptr;
    std::string code;
    std::string path;
    std::string type;
};

class ReleaseRequestQueue {
public:
    ReleaseRequestQueue() = default;
    ReleaseRequestQueue(const ReleaseRequestQueue&) = delete;
    ReleaseRequestQueue& operator=(const ReleaseRequestQueue&) = delete;

    // Appends and wakes the worker.
    void push(const ReleaseRequest& request);
    // Removes and returns the front record, waiting while the queue is empty. Throws
    // Tessan::Exceptions::ForcedAbortException "Queue aborted" once the queue is aborted,
    // also when records are left (they are not served any more).
    ReleaseRequest pop();
    // Ends every present and later pop with the abort exception.
    void abort();
    // Takes every record still queued (after an abort, to let their core events go).
    std::vector<ReleaseRequest> drain();
    bool isAborted() const;

private:
    // Called with the lock held; returns with it held.
    void waitNotEmpty();

    std::deque<ReleaseRequest> records_;  // guarded by lock_
    Event_T<> wakeUp_;                    // both flags false: after each push and at abort
    mutable Mutex_T<> lock_;
    bool aborted_ = false;                // guarded by lock_
};

}  // namespace ProductManagement
