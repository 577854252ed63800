// The plug-in's lock and its scoped guard. Re-entrant for the thread that holds it.
#pragma once
#include "Gondal/Win32CriticalSection.h"

namespace KordoPlugin {

class CriticalSection_T {
public:
    CriticalSection_T() = default;
    virtual ~CriticalSection_T() = default;
    CriticalSection_T(const CriticalSection_T&) = delete;
    CriticalSection_T& operator=(const CriticalSection_T&) = delete;

    void acquire() { section_.enter(); }
    void release() { section_.leave(); }
    // BasicLockable, for std::unique_lock and friends.
    void lock() { acquire(); }
    void unlock() { release(); }

private:
    Gondal::Win32CriticalSection section_;
};

// Holds the lock for its scope, also when an exception passes.
class ScopedLock {
public:
    explicit ScopedLock(CriticalSection_T& lock) : lock_(lock) { lock_.acquire(); }
    ~ScopedLock() { lock_.release(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    CriticalSection_T& lock_;
};

}  // namespace KordoPlugin
