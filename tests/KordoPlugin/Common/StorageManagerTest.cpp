// The card eject against a drive table whose fault flags make each volume step fail.
#include <gtest/gtest.h>

#include "Common/KordoPluginWin32StorageManager.h"
#include "Gondal/Win32DriveEnumerator.h"
#include "TestSupport.h"

using KordoPlugin::Win32StorageManager;

namespace {

// Attempts are numbered from 1, so locks(4) gives "lock 1" to "lock 4": three refusals and the
// success that follows them.
std::vector<std::string> locks(int n) {
    std::vector<std::string> lines;
    for (int i = 1; i <= n; ++i) lines.push_back("lock " + std::to_string(i));
    return lines;
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Lists the drives afresh on each call, so after an eject it tells whether the volume has left the
// table.
bool listed(const std::string& root) {
    for (const auto& d : Gondal::Win32DriveEnumerator::listDrives())
        if (d.root == root) return true;
    return false;
}

}  // namespace

TEST(KordoStorageManager, EjectStepsResultsAndLogsPerFaultFlag) {
    struct Case {
        std::string flags;
        bool result;
        std::vector<std::string> steps;  // after "open ROOT"
        std::string logText;             // "" for none; ROOT stands for the card root
        bool stillListed;
    };
    // The order is part of the check: data is flushed before the lock, the dismount needs the
    // lock, and the handle is closed last.
    const std::vector<std::string> ejectSteps = {"flush", "lock 1", "dismount", "allow-removal",
                                                 "eject", "close"};
    // Once the volume is dismounted, a failed removal or eject step still counts as success, with
    // "can be safely removed" in the log. Failures up to the dismount return false and leave the
    // drive listed. A failed close returns false too, although the eject was logged and the drive
    // is gone.
    const Case cases[] = {
        {"", true, ejectSteps, "Volume ROOT has been ejected safely", false},
        {"ejectfail", true, ejectSteps, "Volume ROOT can be safely removed", false},
        {"removalfail", true, {"flush", "lock 1", "dismount", "allow-removal", "close"},
         "Volume ROOT can be safely removed", false},
        {"lockfail=3", true, concat({{"flush"}, locks(4), {"dismount", "allow-removal", "eject", "close"}}),
         "has been ejected safely", false},
        {"lockfail=20", false, concat({{"flush"}, locks(20), {"close"}}), "", true},
        {"dismountfail", false, {"flush", "lock 1", "dismount", "close"}, "", true},
        {"flushfail", false, {"flush", "close"}, "Eject failed, FlushFileBuffers returned 5", true},
        {"closefail", false, ejectSteps, "has been ejected safely", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        // A new folder and table for each case keep the steps of one eject out of the next one's
        // volume log.
        KordoTest::TempDir dir;
        KordoTest::DriveTable table(dir);
        const std::string root = dir / "card";
        KordoTest::makeDirs(root);
        // Fault flags form a third field after another tab, which is left out when there are none.
        table.write({"2\t" + root + (c.flags.empty() ? "" : "\t" + c.flags), "3\t" + (dir / "hdd")});
        KordoTest::LogCapture log;

        EXPECT_EQ(Win32StorageManager::ejectVolume(root), c.result);

        std::vector<std::string> want = {"open " + root};
        want.insert(want.end(), c.steps.begin(), c.steps.end());
        // Comparing the full list also catches steps that should have been skipped, such as a
        // dismount after the twentieth refused lock.
        EXPECT_EQ(table.volumeLog(), want);
        if (!c.logText.empty()) {
            std::string text = c.logText;
            if (auto at = text.find("ROOT"); at != std::string::npos) text.replace(at, 4, root);
            EXPECT_TRUE(log.contains(text)) << text;
        }
        EXPECT_EQ(listed(root), c.stillListed);
    }
}

TEST(KordoStorageManager, FixedAndUnknownVolumesAreRefusedBeforeAnyControl) {
    KordoTest::TempDir dir;
    KordoTest::DriveTable table(dir);
    table.write({"3\t" + (dir / "hdd")});
    KordoTest::LogCapture log;

    EXPECT_FALSE(Win32StorageManager::ejectVolume(dir / "hdd"));
    EXPECT_TRUE(log.contains(dir / "hdd" + " is not a removable drive"));
    EXPECT_TRUE(log.contains("KordoPlugin::Win32StorageManager::openVolume"));
    // The fixed drive does get opened, as its type is checked on the open volume, so the log may
    // have entries. A flush would be the first step after that check.
    for (const auto& step : table.volumeLog()) EXPECT_NE(step, "flush");

    EXPECT_FALSE(Win32StorageManager::ejectVolume(dir / "x"));
    // The message has no space between "volume" and the root, and the expected text follows it.
    EXPECT_TRUE(log.contains("Unable to open volume" + (dir / "x")));
    EXPECT_TRUE(listed(dir / "hdd"));
}

// Without a drive table the mount table is the source: the root file system is a fixed
// drive and is refused before any flush or lock; a folder that is no mount point does not
// open at all.
TEST(KordoStorageManager, RealMountTableRefusesTheRootFileSystem) {
    ::unsetenv("VEXA_DRIVE_TABLE");
    KordoTest::LogCapture log;
    EXPECT_FALSE(Win32StorageManager::ejectVolume("/"));
    // The query for the drive's properties can itself fail on a real system. Either message means
    // that the volume was refused before the flush.
    EXPECT_TRUE(log.contains("/ is not a removable drive") ||
                log.contains("IOCTL_STORAGE_QUERY_PROPERTY failed"));
    EXPECT_FALSE(log.contains("FlushFileBuffers"));

    KordoTest::TempDir dir;
    EXPECT_FALSE(Win32StorageManager::ejectVolume(dir.path()));
    EXPECT_TRUE(log.contains("Unable to open volume" + dir.path()));
}
