// The handlers' thread: created once, parked between runs, each start runs the body again on
// it; joins with and without time-out, on the thread itself, and the owner's end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "Common/KordoPluginParkedThread.h"
#include "Gondal/Exception.h"
#include "Gondal/Win32Event.h"

using KordoPlugin::ParkedThread;

TEST(KordoParkedThread, EveryRunIsOnTheOneThreadAndJoinWaitsForTheRun) {
    std::set<std::thread::id> ids;
    std::atomic<int> runs{0};
    Gondal::Win32Event release(true, false);
    ParkedThread thread([&] {
        ids.insert(std::this_thread::get_id());
        release.wait(Gondal::INFINITE_WAIT);
        ++runs;
    });
    EXPECT_TRUE(thread.join(0));  // never started: nothing to wait for
    EXPECT_FALSE(thread.isRunning());

    thread.start();
    EXPECT_TRUE(thread.isRunning());
    EXPECT_THROW(thread.start(), Gondal::ThreadException);
    EXPECT_FALSE(thread.join(20));  // the run waits for its release
    release.signal();
    EXPECT_TRUE(thread.join());
    EXPECT_FALSE(thread.isRunning());
    EXPECT_EQ(runs, 1);

    for (int i = 0; i < 50; ++i) {
        thread.start();  // right after the previous run, while the thread goes back to wait
        ASSERT_TRUE(thread.join());
    }
    EXPECT_EQ(runs, 51);
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_NE(*ids.begin(), std::this_thread::get_id());
}

TEST(KordoParkedThread, JoinOnTheThreadItselfReturnsAtOnceAndAThrowingBodyEndsItsRun) {
    std::unique_ptr<ParkedThread> thread;
    std::atomic<int> selfJoin{-1};
    std::atomic<bool> doThrow{true};
    thread = std::make_unique<ParkedThread>([&] {
        if (doThrow) throw Gondal::ThreadException("thrown by the body", "f", "fn", 1);
        selfJoin = thread->join() ? 1 : 0;
    });
    thread->start();
    ASSERT_TRUE(thread->join());  // the exception is logged, the run ends
    doThrow = false;
    thread->start();
    ASSERT_TRUE(thread->join());
    EXPECT_EQ(selfJoin, 0);
}

TEST(KordoParkedThread, EndOfTheOwnerWaitsForTheRunOrLeavesItsOwnThreadToEnd) {
    // Destroyed by another thread during a run: the destructor waits for the run.
    std::atomic<bool> finished{false};
    {
        ParkedThread thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            finished = true;
        });
        thread.start();
    }
    EXPECT_TRUE(finished);

    // Destroyed by its own run: nothing left to wait for, and the thread ends by itself.
    // The flag is shared with the body, which keeps it after this test has returned.
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto owner = std::make_unique<std::unique_ptr<ParkedThread>>();
    std::unique_ptr<ParkedThread>* ownerSlot = owner.get();
    *owner = std::make_unique<ParkedThread>([ownerSlot, destroyed] {
        ownerSlot->reset();
        *destroyed = true;
    });
    (*owner)->start();
    for (int i = 0; i < 1000 && !*destroyed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(*destroyed);
}
