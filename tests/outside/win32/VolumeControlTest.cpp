// The volume calls behind the card eject on drive-table volumes: the steps they log, the
// fault flags that make each step fail, the line taken out of the table by a dismount, and
// the real-volume path refusing what is not a mount point.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "Gondal/Win32DriveEnumerator.h"
#include "TempDir.h"
#include "win32/VolumeControl.h"

namespace {

using win32::INVALID_VOLUME_HANDLE;
using win32::VolumeControl;
using win32::VolumeHandle;

// A drive table and a volume log in a folder of the test's own, named by VEXA_DRIVE_TABLE
// and VEXA_VOLUME_LOG while the test runs.
class VolumeControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VEXA_DRIVE_TABLE", table().c_str(), 1);
        ::setenv("VEXA_VOLUME_LOG", log().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("VEXA_DRIVE_TABLE");
        ::unsetenv("VEXA_VOLUME_LOG");
    }

    std::string table() const { return dir_ / "drives.txt"; }
    std::string log() const { return dir_ / "volume.log"; }
    std::string card() const { return dir_ / "card"; }

    // One line in the table: the card folder with type and flags.
    void writeTable(unsigned type, const std::string& flags) {
        TempDir::write(table(), std::to_string(type) + "\t" + card() + "\t" + flags + "\n");
    }
    bool listed() const {
        for (const auto& drive : Gondal::Win32DriveEnumerator::readDriveTable(table()))
            if (drive.root == card()) return true;
        return false;
    }

    TempDir dir_;
};

// One eject's calls in the order the card eject makes them.
struct EjectResults {
    bool flush = false;
    int flushError = -1;
    bool lock = false;
    bool dismount = false;
    bool allowRemoval = false;
    bool eject = false;
    bool close = false;
};

EjectResults ejectSteps(VolumeHandle handle) {
    EjectResults r;
    r.flush = VolumeControl::flush(handle, r.flushError);
    r.lock = VolumeControl::lock(handle);
    r.dismount = VolumeControl::dismount(handle);
    r.allowRemoval = VolumeControl::allowRemoval(handle);
    r.eject = VolumeControl::eject(handle);
    r.close = VolumeControl::close(handle);
    return r;
}

TEST_F(VolumeControlTest, AnEjectLogsEveryStepAndTakesTheCardOutOfTheTable) {
    writeTable(Gondal::DRIVE_TYPE_REMOVABLE, "");
    EXPECT_EQ(VolumeControl::driveType(card()), 2);
    const VolumeHandle handle = VolumeControl::open(card());
    ASSERT_NE(handle, INVALID_VOLUME_HANDLE);
    bool removable = false;
    ASSERT_TRUE(VolumeControl::queryRemovable(handle, removable));
    EXPECT_TRUE(removable);

    const EjectResults r = ejectSteps(handle);
    EXPECT_TRUE(r.flush && r.lock && r.dismount && r.allowRemoval && r.eject && r.close);
    EXPECT_EQ(r.flushError, 0);
    EXPECT_EQ(TempDir::read(log()),
              "open " + card() + "\nflush\nlock 1\ndismount\nallow-removal\neject\nclose\n");

    // The dismounted card is gone, as a real one leaves the mount table.
    EXPECT_FALSE(listed());
    EXPECT_NE(TempDir::read(table()).find("ejected"), std::string::npos);
    EXPECT_EQ(VolumeControl::driveType(card()), 0);
    EXPECT_EQ(VolumeControl::open(card()), INVALID_VOLUME_HANDLE);
}

// Each fault flag fails its own step and no other; every step is still logged, and a card
// whose dismount failed stays in the table.
TEST_F(VolumeControlTest, EachFaultFlagFailsOnlyItsStep) {
    struct Case {
        const char* flag;
        bool EjectResults::*failing;
    };
    const Case cases[] = {
        {"flushfail", &EjectResults::flush},
        {"lockfail=1", &EjectResults::lock},
        {"dismountfail", &EjectResults::dismount},
        {"removalfail", &EjectResults::allowRemoval},
        {"ejectfail", &EjectResults::eject},
        {"closefail", &EjectResults::close},
    };
    bool EjectResults::*const steps[] = {&EjectResults::flush,        &EjectResults::lock,
                                         &EjectResults::dismount,     &EjectResults::allowRemoval,
                                         &EjectResults::eject,        &EjectResults::close};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        writeTable(Gondal::DRIVE_TYPE_REMOVABLE, c.flag);
        TempDir::write(log(), "");
        const VolumeHandle handle = VolumeControl::open(card());
        ASSERT_NE(handle, INVALID_VOLUME_HANDLE);
        const EjectResults r = ejectSteps(handle);
        for (auto step : steps) EXPECT_EQ(r.*step, step != c.failing);
        EXPECT_EQ(r.flushError, c.failing == &EjectResults::flush ? EIO : 0);
        EXPECT_EQ(TempDir::read(log()),
                  "open " + card() + "\nflush\nlock 1\ndismount\nallow-removal\neject\nclose\n");
        EXPECT_EQ(listed(), c.failing == &EjectResults::dismount);
        // A failed close still lets the handle go.
        EXPECT_FALSE(VolumeControl::close(handle));
    }
}

// lockfail=N fails the first N attempts of a handle; a new handle counts afresh.
TEST_F(VolumeControlTest, LockFailsTheFirstAttemptsOfEachHandle) {
    writeTable(Gondal::DRIVE_TYPE_REMOVABLE, "lockfail=2");
    for (int round = 0; round < 2; ++round) {
        const VolumeHandle handle = VolumeControl::open(card());
        ASSERT_NE(handle, INVALID_VOLUME_HANDLE);
        EXPECT_FALSE(VolumeControl::lock(handle));
        EXPECT_FALSE(VolumeControl::lock(handle));
        EXPECT_TRUE(VolumeControl::lock(handle));
        EXPECT_TRUE(VolumeControl::close(handle));
    }
    const std::string once = "open " + card() + "\nlock 1\nlock 2\nlock 3\nclose\n";
    EXPECT_EQ(TempDir::read(log()), once + once);
}

TEST_F(VolumeControlTest, AFixedDriveIsNotRemovable) {
    writeTable(Gondal::DRIVE_TYPE_FIXED, "");
    EXPECT_EQ(VolumeControl::driveType(card()), 3);
    const VolumeHandle handle = VolumeControl::open(card());
    ASSERT_NE(handle, INVALID_VOLUME_HANDLE);
    bool removable = true;
    ASSERT_TRUE(VolumeControl::queryRemovable(handle, removable));
    EXPECT_FALSE(removable);
    EXPECT_TRUE(VolumeControl::close(handle));
}

// Two handles on two cards: closing and failing one leaves the other as it was.
TEST_F(VolumeControlTest, HandlesAreIndependent) {
    const std::string other = dir_ / "other";
    TempDir::write(table(), "2\t" + card() + "\tlockfail=1\n2\t" + other + "\t\n");
    const VolumeHandle first = VolumeControl::open(card());
    const VolumeHandle second = VolumeControl::open(other);
    ASSERT_NE(first, INVALID_VOLUME_HANDLE);
    ASSERT_NE(second, INVALID_VOLUME_HANDLE);
    EXPECT_NE(first, second);
    EXPECT_FALSE(VolumeControl::lock(first));
    EXPECT_TRUE(VolumeControl::close(first));
    EXPECT_TRUE(VolumeControl::lock(second));
    EXPECT_TRUE(VolumeControl::dismount(second));
    EXPECT_TRUE(VolumeControl::close(second));
    EXPECT_TRUE(listed());
}

TEST_F(VolumeControlTest, UnknownHandlesAndVolumesAreRefused) {
    writeTable(Gondal::DRIVE_TYPE_REMOVABLE, "");
    EXPECT_EQ(VolumeControl::open(dir_ / "elsewhere"), INVALID_VOLUME_HANDLE);
    EXPECT_EQ(VolumeControl::driveType(dir_ / "elsewhere"), 0);

    const VolumeHandle closed = VolumeControl::open(card());
    ASSERT_TRUE(VolumeControl::close(closed));
    for (VolumeHandle handle : {closed, INVALID_VOLUME_HANDLE}) {
        bool removable = false;
        EXPECT_FALSE(VolumeControl::queryRemovable(handle, removable));
        int error = 0;
        EXPECT_FALSE(VolumeControl::flush(handle, error));
        EXPECT_EQ(error, EBADF);
        EXPECT_FALSE(VolumeControl::lock(handle));
        EXPECT_FALSE(VolumeControl::dismount(handle));
        EXPECT_FALSE(VolumeControl::allowRemoval(handle));
        EXPECT_FALSE(VolumeControl::eject(handle));
        EXPECT_FALSE(VolumeControl::close(handle));
    }
    // Nothing is logged for what was refused.
    EXPECT_EQ(TempDir::read(log()), "open " + card() + "\nclose\n");
}

// A line flagged "mounted", and any folder without a drive table, is a real volume: a
// folder that is not a mount point is none.
TEST_F(VolumeControlTest, AFolderThatIsNotAMountPointIsNoVolume) {
    writeTable(Gondal::DRIVE_TYPE_REMOVABLE, "mounted");
    EXPECT_EQ(VolumeControl::open(card()), INVALID_VOLUME_HANDLE);
    ::unsetenv("VEXA_DRIVE_TABLE");
    EXPECT_EQ(VolumeControl::open(card()), INVALID_VOLUME_HANDLE);
    EXPECT_EQ(VolumeControl::driveType(card()), 0);
    EXPECT_EQ(TempDir::read(log()), "");
}

TEST(VolumeControlRetry, PauseComesFromTheEnvironment) {
    const struct {
        const char* value;  // null: unset
        unsigned long ms;
    } cases[] = {{nullptr, 500}, {"", 500}, {"7", 7}, {"0", 0}, {"7x", 500}, {"fast", 500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            ::setenv("VEXA_LOCK_RETRY_MS", c.value, 1);
        else
            ::unsetenv("VEXA_LOCK_RETRY_MS");
        EXPECT_EQ(VolumeControl::lockRetryMs(), c.ms);
    }
    ::unsetenv("VEXA_LOCK_RETRY_MS");
}

}  // namespace
