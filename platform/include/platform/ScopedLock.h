// Holds a lock for one scope: acquires when built, releases when the scope ends (also when an
// exception passes). Works with Mutex_T and with anything that has acquire() and release().
//   ScopedLock lock(&mutex_);      // the lock type is deduced
#pragma once

template <class Lockable>
class ScopedLock {
public:
    explicit ScopedLock(Lockable* mutex) : mutex_(mutex) { mutex_->acquire(); }
    explicit ScopedLock(Lockable& mutex) : mutex_(&mutex) { mutex_->acquire(); }
    ~ScopedLock() { mutex_->release(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Lockable* mutex_;  // not owned
};
