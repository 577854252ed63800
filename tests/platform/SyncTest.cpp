/*
 * Tests the event, the mutex with its scoped lock, and the worker thread. The mutex test holds the
 * lock twice on one thread while a second thread waits for it, then leaves by an exception. The
 * worker test ends one thread through its loop's return value and the other by request.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "BlockedThread.h"
#include "Tessan/WorkingThread.h"
#include "platform/Event_T.h"
#include "platform/Mutex_T.h"
#include "platform/ScopedLock.h"

using namespace std::chrono_literals;

TEST(Event_T, WaitTimesOutAndASignalIsConsumedOnce) {
    Event_T<> event(false, false);
    EXPECT_FALSE(event.wait(0));
    // The signal comes before the wait, so the event has to remember it. The first wait uses it
    // up, and the second runs into its time-out.
    event.signal();
    EXPECT_TRUE(event.wait(0xFFFFFFFFUL));
    EXPECT_FALSE(event.wait(10));
    event.signal();
    event.reset();
    EXPECT_FALSE(event.wait(0));
}

TEST(Mutex_T, ReentrantAndReleasedByScopedLockAlsoOnException) {
    Mutex_T<> mutex;
    std::atomic<bool> taken{false};
    std::atomic<pid_t> otherId{0};
    std::thread other;
    try {
        ScopedLock outer(&mutex);
        ScopedLock inner(mutex);  // the owner takes it again
        other = std::thread([&] {
            otherId = TestSupport::threadId();
            ScopedLock lock(&mutex);
            taken = true;
        });
        // Without proof that the other thread is waiting, a false taken could just mean that it
        // had not run yet.
        EXPECT_TRUE(TestSupport::blockedOnFutex(otherId));
        EXPECT_FALSE(taken);
        throw std::runtime_error("leaves both scopes");
    } catch (const std::runtime_error&) {
    }
    // The unwinding must release the mutex twice, once for each scope; if one hold were left, this
    // join would never return.
    other.join();
    EXPECT_TRUE(taken);
}

namespace {

class CountingThread {
public:
    explicit CountingThread(int rounds) : rounds_(rounds) {}
    std::atomic<int> done{0};

private:
    // With 3 rounds it returns true at counts 1 and 2 and false at 3. A negative count never ends
    // by itself, and its sleep keeps the thread from spinning.
    bool loop() {
        ++done;
        if (rounds_ < 0) {
            Gondal::Thread_T::sleep(5);
            return true;
        }
        return done < rounds_;
    }

    int rounds_;

public:
    // Declared last so that done and rounds_ are set up before the worker and outlive it, as its
    // callback uses both.
    Tessan::WorkingThread worker{[this] { return loop(); }};
};

}  // namespace

TEST(WorkingThread, EndsWhenLoopSaysSoOrTerminationIsAsked) {
    CountingThread finite(3);
    finite.worker.start();
    EXPECT_TRUE(finite.worker.join(30000));
    EXPECT_EQ(finite.done, 3);

    CountingThread endless(-1);
    endless.worker.start();
    while (endless.done == 0) std::this_thread::yield();  // it is running
    endless.worker.requireTermination();
    EXPECT_TRUE(endless.worker.join(30000));
    EXPECT_GE(endless.done, 1);
}
