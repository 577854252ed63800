// Re-entrant mutex: the owning thread may acquire it again; each acquire needs a release.
#pragma once
#include <mutex>

namespace Gondal {

class Win32Mutex {
public:
    Win32Mutex() = default;
    virtual ~Win32Mutex() = default;
    Win32Mutex(const Win32Mutex&) = delete;
    Win32Mutex& operator=(const Win32Mutex&) = delete;

    void acquire() { mutex_.lock(); }
    bool tryAcquire() { return mutex_.try_lock(); }
    void release() { mutex_.unlock(); }

    // BasicLockable, so std::lock_guard and std::condition_variable_any work with it.
    void lock() { acquire(); }
    void unlock() { release(); }

private:
    std::recursive_mutex mutex_;
};

// The critical section behaves like the mutex: re-entrant for its owner thread.
class Win32CriticalSection : public Win32Mutex {
public:
    void enter() { acquire(); }
    void leave() { release(); }
};

}  // namespace Gondal
