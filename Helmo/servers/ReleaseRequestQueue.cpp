/*
 * Hands release requests to the worker through a locked deque and an event: push and abort change
 * the state under the lock and signal after letting it go, and pop rechecks the state after every
 * wait.
 */
#include "servers/ReleaseRequestQueue.h"

#include "Tessan/Exception.h"
#include "platform/ScopedLock.h"

namespace ProductManagement {

void ReleaseRequestQueue::push(const ReleaseRequest& request) {
    {
        ScopedLock lock(lock_);
        records_.push_back(request);
    }
    wakeUp_.signal();
}

// The lock is let go for the wait, or push and abort could never get in. A return does not prove
// that a record is there.
void ReleaseRequestQueue::waitNotEmpty() {
    lock_.release();
    wakeUp_.wait(Gondal::INFINITE_WAIT);
    lock_.acquire();
}

ReleaseRequest ReleaseRequestQueue::pop() {
    ScopedLock lock(lock_);
    for (;;) {
        // Tested before the records, so that after an abort the remaining ones are left for drain.
        if (aborted_) GONDAL_THROW(Tessan::Exceptions::ForcedAbortException, "Queue aborted");
        if (!records_.empty()) break;
        waitNotEmpty();
    }
    ReleaseRequest front = records_.front();
    records_.pop_front();
    return front;
}

void ReleaseRequestQueue::abort() {
    {
        ScopedLock lock(lock_);
        aborted_ = true;
    }
    wakeUp_.signal();
}

std::vector<ReleaseRequest> ReleaseRequestQueue::drain() {
    ScopedLock lock(lock_);
    std::vector<ReleaseRequest> left(records_.begin(), records_.end());
    records_.clear();
    return left;
}

bool ReleaseRequestQueue::isAborted() const {
    ScopedLock lock(lock_);
    return aborted_;
}

}  // namespace ProductManagement
