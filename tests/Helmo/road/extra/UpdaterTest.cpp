// The update check's thread against the core library stand-in (its request journal).
#include <gtest/gtest.h>

#include <chrono>

#include "ExtraSupport.h"
#include "ServerTestSupport.h"
#include "core/HelmoUpdater.h"

namespace {

const bool registered = ExtraTest::ensureEnvironment();
const char CHECK[] = "RemoteChartsStatus";

TEST(HelmoUpdater, PeriodZeroEndsAtOnceWithoutARequest) {
    const size_t before = ExtraTest::journalCount(CHECK);
    HelmoUpdater updater;
    updater.start();
    EXPECT_TRUE(updater.join(20000));
    EXPECT_EQ(ExtraTest::journalCount(CHECK), before);
}

TEST(HelmoUpdater, FirstCheckAtStartThenQuickPassesWithoutAnotherCheck) {
    const size_t before = ExtraTest::journalCount(CHECK);
    HelmoUpdater updater;
    updater.setPeriod(2000);  // passes 100 ms apart four times, then 2000 ms
    updater.start();
    ASSERT_TRUE(ExtraTest::waitForJournal(CHECK, before + 1));
    EXPECT_TRUE(ExtraTest::journal(CHECK).back().value("synchronize", false));
    ASSERT_TRUE(ServerTest::waitFor([&] { return updater.getTickCount() >= 6; }));
    updater.stop();
    EXPECT_EQ(ExtraTest::journalCount(CHECK), before + 1);
}

TEST(HelmoUpdater, ChecksAgainOnTheFortiethPass) {
    const size_t before = ExtraTest::journalCount(CHECK);
    HelmoUpdater updater;
    updater.setPeriod(200);
    updater.setTickCount(39);  // no check on this pass, one on the next
    updater.start();
    ASSERT_TRUE(ServerTest::waitFor([&] { return updater.getTickCount() >= 41; }));
    updater.stop();
    EXPECT_EQ(ExtraTest::journalCount(CHECK), before + 1);
}

TEST(HelmoUpdater, StopEndsALongWaitAtOnce) {
    const size_t before = ExtraTest::journalCount(CHECK);
    HelmoUpdater updater;
    updater.setPeriod(6000000);  // the first wait lasts 300 s
    updater.start();
    ASSERT_TRUE(ExtraTest::waitForJournal(CHECK, before + 1));
    const auto begin = std::chrono::steady_clock::now();
    updater.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
    EXPECT_FALSE(updater.isRunning());
    updater.stop();  // a second stop does nothing
}

}  // namespace
