// The simulated devices' lock for what every request touches: taking a free lock and giving
// back one nobody waits for are one locked instruction each, in the caller's code; only a
// thread that finds it taken sleeps (on the lock word itself). Not re-entrant. Works with
// std::lock_guard, std::unique_lock and std::condition_variable_any.
#pragma once

#include <atomic>

namespace usbsim {

class SimLock {
 public:
  SimLock() = default;
  SimLock(const SimLock&) = delete;
  SimLock& operator=(const SimLock&) = delete;

  void lock() {
    int expected = kFree;
    if (!state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed))
      lockContended();
  }
  bool try_lock() {
    int expected = kFree;
    return state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kWaited) wakeOne();
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kTaken = 1;
  static constexpr int kWaited = 2;  // taken, and a thread may sleep on it
  [[gnu::cold]] void lockContended();
  [[gnu::cold]] void wakeOne();
  std::atomic<int> state_{kFree};
};

}  // namespace usbsim
