#include "Gondal/Win32Event.h"

#include <chrono>

namespace Gondal {

void Win32Event::signal() {
    // Notified under the lock: a waiter that owns the event may destroy it as soon as its
    // wait returns, which it cannot do before this call has let go of the event.
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
    if (manualReset_) cond_.notify_all();
    else cond_.notify_one();
}

void Win32Event::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
}

bool Win32Event::wait(unsigned long timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [this] { return signalled_; };
    if (timeoutMs == INFINITE_WAIT) {
        cond_.wait(lock, ready);
    } else if (!cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        return false;
    }
    if (!manualReset_) signalled_ = false;
    return true;
}

}  // namespace Gondal
