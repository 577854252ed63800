// A mutex over the platform mutex (Gondal::Win32Mutex by default): re-entrant for the thread
// that holds it; each acquire needs its release. Take it through ScopedLock.
#pragma once
#include "Gondal/Win32Mutex.h"

template <class Impl = Gondal::Win32Mutex>
class Mutex_T {
public:
    Mutex_T() = default;
    virtual ~Mutex_T() = default;
    Mutex_T(const Mutex_T&) = delete;
    Mutex_T& operator=(const Mutex_T&) = delete;

    void acquire() { mutex_.acquire(); }
    void release() { mutex_.release(); }
    bool tryAcquire() { return mutex_.tryAcquire(); }
    // BasicLockable, for std::lock_guard and std::condition_variable_any.
    void lock() { acquire(); }
    void unlock() { release(); }

private:
    Impl mutex_;
};
