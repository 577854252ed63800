// The simulated devices' light lock: exclusion under contention, a taker that has to sleep
// and is woken by the release, try_lock, and waits on a condition that release it.
#include "usbsim/SimLock.h"

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BlockedThread.h"

namespace {

using usbsim::SimLock;

TEST(SimLock, KeepsOutEveryOtherTakerUnderContention) {
  SimLock lock;
  long counter = 0;  // plain: a lost exclusion loses increments (and shows as a race under TSan)
  long holders = 0;
  bool overlapped = false;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<SimLock> guard(lock);
        if (++holders != 1) overlapped = true;
        ++counter;
        if (i % 64 == 0) std::this_thread::yield();  // holders that lose the processor make takers sleep
        --holders;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_FALSE(overlapped);
}

TEST(SimLock, ASleepingTakerGetsTheLockWhenItIsGivenBack) {
  SimLock lock;
  lock.lock();
  EXPECT_FALSE(lock.try_lock());
  std::atomic<bool> taken{false};
  std::atomic<pid_t> takerId{0};
  std::thread taker([&] {
    takerId = TestSupport::threadId();
    lock.lock();
    taken = true;
    lock.unlock();
  });
  // The taker finds the lock held and sleeps; it must not get in while the lock is ours.
  ASSERT_TRUE(TestSupport::blockedOnFutex(takerId));
  EXPECT_FALSE(taken.load());
  lock.unlock();
  taker.join();
  EXPECT_TRUE(taken.load());
  // Given back by a taker that slept, the lock is free again.
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(SimLock, AConditionWaitGivesTheLockBackWhileItWaits) {
  SimLock lock;
  std::condition_variable_any changed;
  bool ready = false;
  bool seen = false;
  std::thread waiter([&] {
    std::unique_lock<SimLock> guard(lock);
    changed.wait(guard, [&] { return ready; });
    seen = true;
  });
  {
    std::lock_guard<SimLock> guard(lock);  // taken while the waiter waits: the wait let it go
    ready = true;
  }
  changed.notify_all();
  waiter.join();
  std::lock_guard<SimLock> guard(lock);
  EXPECT_TRUE(seen);
}

}  // namespace
