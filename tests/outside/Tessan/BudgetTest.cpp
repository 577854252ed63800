#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Ruvel/JsonText.h"
#include "Tessan/Budget.h"
#include "TestSupport.h"

using Tessan::Budget;

TEST(Budget, SharesAreGivenBackWhenTheirLeasesEnd) {
    Budget budget(100);
    Budget::Lease a = budget.tryTake(60);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a.waited());
    EXPECT_FALSE(budget.tryTake(41));
    Budget::Lease b = budget.tryTake(40);
    EXPECT_TRUE(b);
    EXPECT_EQ(budget.inUse(), 100u);
    a.reset();
    EXPECT_EQ(budget.inUse(), 40u);
    {
        Budget::Lease moved = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(budget.inUse(), 40u);
    }
    EXPECT_EQ(budget.inUse(), 0u);
    // More than the whole budget is the whole budget: such a share runs alone.
    Budget::Lease all = budget.tryTake(1000);
    EXPECT_TRUE(all);
    EXPECT_EQ(budget.inUse(), 100u);
}

TEST(Budget, WaitersAreServedInTurnAndCanGiveUp) {
    Budget budget(100);
    Budget::Lease held = budget.tryTake(50);
    std::atomic<bool> bigIn{false}, smallIn{false}, stop{false};
    Budget::Lease big, small, gaveUp;
    std::thread first([&] {
        big = budget.take(60, nullptr);
        bigIn = true;
    });
    ASSERT_TRUE(TessanTest::waitFor([&] { return budget.waiting() == 1; }));
    std::thread second([&] {
        small = budget.take(10, nullptr);
        smallIn = true;
    });
    ASSERT_TRUE(TessanTest::waitFor([&] { return budget.waiting() == 2; }));
    // The small share would fit now, but the large one asked first.
    EXPECT_FALSE(smallIn);
    EXPECT_FALSE(budget.tryTake(10));
    EXPECT_EQ(budget.inUse(), 50u);
    // Nothing asked is nothing to wait for.
    EXPECT_TRUE(budget.tryTake(0));
    EXPECT_TRUE(budget.take(0, nullptr));

    held.reset();
    first.join();
    second.join();
    EXPECT_TRUE(big && big.waited());
    EXPECT_TRUE(small && small.waited());
    EXPECT_EQ(budget.inUse(), 70u);

    std::thread third([&] { gaveUp = budget.take(40, [&] { return stop.load(); }); });
    ASSERT_TRUE(TessanTest::waitFor([&] { return budget.waiting() == 1; }));
    stop = true;
    third.join();
    EXPECT_FALSE(gaveUp);
    EXPECT_EQ(budget.waiting(), 0u);
    EXPECT_EQ(budget.inUse(), 70u);
}

// A share grows as what it holds grows, at once or in turn with the shares asked for.
TEST(Budget, AShareGrowsInTurn) {
    Budget budget(100);
    Budget::Lease growing = budget.open();
    EXPECT_TRUE(growing);
    EXPECT_TRUE(growing.tryGrowTo(30));
    EXPECT_TRUE(growing.tryGrowTo(20));  // already holds more
    EXPECT_EQ(budget.inUse(), 30u);
    Budget::Lease other = budget.tryTake(60);
    EXPECT_FALSE(growing.tryGrowTo(50));
    std::atomic<bool> grown{false};
    std::thread waiter([&] { grown = growing.growTo(50, nullptr); });
    ASSERT_TRUE(TessanTest::waitFor([&] { return budget.waiting() == 1; }));
    EXPECT_FALSE(budget.tryTake(5));  // it asked first
    other.reset();
    waiter.join();
    EXPECT_TRUE(grown);
    EXPECT_EQ(growing.amount(), 50u);
    growing.reset();
    EXPECT_EQ(budget.inUse(), 0u);
}

// Shares that grow while they wait (frames whose senders wait with part of them in) cannot
// wait on each other for ever: the reserve lets one of them finish, then the next.
TEST(Budget, TheReserveLetsOneGrowingShareFinishAtATime) {
    Budget budget(100, SIZE_MAX, 40);
    Budget::Lease a = budget.open(), b = budget.open();
    ASSERT_TRUE(a.tryGrowTo(30));
    ASSERT_TRUE(b.tryGrowTo(30));
    // Both want 40 in the end: neither fits beside the other and the reserve.
    EXPECT_FALSE(b.tryGrowTo(40));
    std::atomic<bool> aGrown{false}, bGrown{false};
    std::thread first([&] { aGrown = a.growTo(40, nullptr); });
    ASSERT_TRUE(TessanTest::waitFor([&] { return aGrown.load(); }));
    EXPECT_EQ(budget.inUse(), 70u);
    std::thread second([&] { bGrown = b.growTo(40, nullptr); });
    ASSERT_TRUE(TessanTest::waitFor([&] { return budget.waiting() == 1; }));
    EXPECT_FALSE(bGrown);
    a.reset();  // finished: the reserve is free for the next
    second.join();
    first.join();
    EXPECT_TRUE(bGrown);
    EXPECT_EQ(budget.inUse(), 40u);
}

TEST(Budget, ADocumentsShareCoversItsCopiesAndItsTree) {
    EXPECT_EQ(Budget::documentShare(Budget::SMALL_DOCUMENT, 2), 0u);
    const size_t large = 16u << 20;
    EXPECT_EQ(Budget::documentShare(large, 2), 2 * large + Ruvel::maxJsonTree(large));
    // The largest body fits, with its copy and its tree.
    EXPECT_LE(Budget::documentShare(large, 2), Budget::DOCUMENT_BYTES);
}
