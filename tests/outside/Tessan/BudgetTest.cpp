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

TEST(Budget, ADocumentsShareCoversItsCopiesAndItsTree) {
    EXPECT_EQ(Budget::documentShare(Budget::SMALL_DOCUMENT, 2), 0u);
    const size_t large = 16u << 20;
    EXPECT_EQ(Budget::documentShare(large, 2), 2 * large + Ruvel::maxJsonTree(large));
    // Two of the largest bodies fit at once.
    EXPECT_LE(2 * Budget::documentShare(large, 2), Budget::DOCUMENT_BYTES);
}
