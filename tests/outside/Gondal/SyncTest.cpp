#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "BlockedThread.h"
#include "Gondal/Exception.h"
#include "Gondal/Thread_T.h"
#include "Gondal/Win32Event.h"
#include "Gondal/Win32Mutex.h"

using namespace std::chrono_literals;

TEST(Win32Event, AutoResetWakesOnceAndTimesOut) {
    Gondal::Win32Event event;  // two false flags: auto-reset, not signalled
    EXPECT_FALSE(event.wait(0));
    EXPECT_FALSE(event.wait(20));
    event.signal();
    EXPECT_TRUE(event.wait(Gondal::INFINITE_WAIT));
    EXPECT_FALSE(event.wait(10));  // the successful wait consumed the signal
}

TEST(Win32Event, ManualResetStaysSignalledUntilReset) {
    Gondal::Win32Event event(true, false);
    event.signal();
    EXPECT_TRUE(event.wait(0));
    EXPECT_TRUE(event.wait(0));
    event.reset();
    EXPECT_FALSE(event.wait(10));
    Gondal::Win32Event initially(true, true);
    EXPECT_TRUE(initially.wait(0));
}

TEST(Win32Event, SignalWakesAWaiterOnAnotherThread) {
    Gondal::Win32Event event;
    std::atomic<bool> woke{false};
    std::atomic<pid_t> waiterId{0};
    std::thread waiter([&] {
        waiterId = TestSupport::threadId();
        woke = event.wait(30000);
    });
    EXPECT_TRUE(TestSupport::blockedOnFutex(waiterId));
    event.signal();
    waiter.join();
    EXPECT_TRUE(woke);
}

TEST(Win32Mutex, IsReentrantAndHeldUntilTheLastRelease) {
    Gondal::Win32Mutex mutex;
    mutex.acquire();
    mutex.acquire();  // the owner may take it again
    std::atomic<bool> taken{false};
    std::atomic<pid_t> otherId{0};
    std::thread other([&] {
        otherId = TestSupport::threadId();
        mutex.acquire();
        taken = true;
        mutex.release();
    });
    mutex.release();
    EXPECT_TRUE(TestSupport::blockedOnFutex(otherId));
    EXPECT_FALSE(taken);  // still held once
    mutex.release();
    other.join();
    EXPECT_TRUE(taken);
}

namespace {

// Owns its thread as its last member: destroying it waits for the sleep to end before
// the counter goes.
class SleepyThread {
public:
    explicit SleepyThread(int ms) : ms_(ms) {}
    std::atomic<int> done{0};
    Gondal::Thread_T thread{[this] {
        Gondal::Thread_T::sleep(static_cast<unsigned long>(ms_));
        ++done;
    }};

private:
    int ms_;
};

}  // namespace

TEST(Thread_T, DestroyingItsOwnerWaitsForTheThreadsEnd) {
    std::atomic<int> ended{0};
    {
        Gondal::Thread_T thread([&ended] {
            Gondal::Thread_T::sleep(200);
            ++ended;
        });
        thread.start();
    }
    EXPECT_EQ(ended, 1);

    // As the last member, the thread ends before the members its body uses go (a fault
    // here shows as a use after free under AddressSanitizer).
    auto owner = std::make_unique<SleepyThread>(200);
    owner->thread.start();
    owner.reset();
}

TEST(Thread_T, JoinTimesOutThenSucceedsAndTheThreadCanRunAgain) {
    SleepyThread owner(300);
    Gondal::Thread_T& thread = owner.thread;
    thread.start();
    EXPECT_THROW(thread.start(), Gondal::ThreadException);
    EXPECT_FALSE(thread.join(10));
    EXPECT_TRUE(thread.join(30000));
    EXPECT_EQ(owner.done, 1);
    thread.start();  // a handler thread is started anew for each operation
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(owner.done, 2);
    EXPECT_NE(Gondal::Thread_T::self(), 0ul);
}

TEST(Thread_T, AnExceptionOnTheThreadEndsItQuietly) {
    Gondal::Thread_T thread([] { GONDAL_THROW(Gondal::Exception, "thrown on the thread"); });
    thread.start();
    EXPECT_TRUE(thread.join(30000));
    EXPECT_FALSE(thread.isRunning());
}
