// The simulated devices' lock for what every request touches: the kernel layer's fast mutex
// (taking a free one and giving back one nobody waits for are one locked instruction each;
// only a thread that finds it taken sleeps) in the form std::lock_guard, std::unique_lock and
// std::condition_variable_any take. Not re-entrant.
#pragma once

#include "wdm/Sync.h"

namespace usbsim {

class SimLock {
 public:
  SimLock() { kwdm::ExInitializeFastMutex(&mutex_); }
  SimLock(const SimLock&) = delete;
  SimLock& operator=(const SimLock&) = delete;

  void lock() { kwdm::ExAcquireFastMutex(&mutex_); }
  // Takes only a free lock, as the fast mutex's own acquire does first.
  bool try_lock() {
    kwdm::LONG expected = 0;
    return __atomic_compare_exchange_n(&mutex_.Owned, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
  }
  void unlock() { kwdm::ExReleaseFastMutex(&mutex_); }

 private:
  kwdm::FAST_MUTEX mutex_;
};

}  // namespace usbsim
