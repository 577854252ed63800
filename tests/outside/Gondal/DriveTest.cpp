/*
 * Checks how drives are listed from two sources: a tab-separated drive table and a mountinfo text
 * classified through a sysfs tree. Both are written by the tests themselves, so the results don't
 * depend on the machine's own drives. Most checks compare ordered lists of type and root, so a
 * drive in the wrong place fails as surely as a missing one. Tests that go through listDrives or a
 * visitor find their table through VEXA_DRIVE_TABLE, which must be set first; the parsing
 * functions take their input as arguments.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "Gondal/Win32DriveEnumerator.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

// Drops the flags and keeps the order, so a whole listing can be compared in one step.
std::vector<std::pair<unsigned, std::string>> typesAndRoots(const std::vector<Gondal::DriveInfo>& drives) {
    std::vector<std::pair<unsigned, std::string>> out;
    for (const auto& drive : drives) out.emplace_back(drive.type, drive.root);
    return out;
}

// Records everything the enumerator reports.
class RecordingVisitor : public Gondal::DriveVisitor {
public:
    using Gondal::DriveVisitor::visit;
    // Takes the form with the whole DriveInfo, so flags can be checked too. The using line above
    // keeps the other visit overload visible, which this override would otherwise hide.
    void visit(const Gondal::DriveInfo& drive) override { drives.push_back(drive); }
    std::vector<Gondal::DriveInfo> drives;
};

// Only the (root, type) form, as most visitors are written.
class PlainVisitor : public Gondal::DriveVisitor {
public:
    using Gondal::DriveVisitor::visit;
    // Stores the type first, although the root is the first argument, to match the pairs made by
    // typesAndRoots.
    void visit(const std::string& root, unsigned type) override { seen.emplace_back(type, root); }
    std::vector<std::pair<unsigned, std::string>> seen;
};

// Unlike a helper that restores the old value, this one leaves the variable unset when it ends. It
// keeps only the name's pointer, so pass a literal.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name_); }

private:
    const char* name_;
};

}  // namespace

TEST(DriveTable, ParsesTypesRootsAndFlagsAndSkipsCommentsAndEjectedCards) {
    // A line is type, tab, root and, optionally, a tab and flags; spaces belong to the root, as in
    // "/tmp/card a". Of the lines below four survive. Left out are the blank and comment lines,
    // both ejected cards, the types "x" and 7, and the line with no root.
    const std::string table =
        "# type\troot\tflags\n"
        "2\t/tmp/card a\n"
        "\n"
        "3\t/srv/data\t\r\n"
        "2\t/tmp/card b\tflushfail, lockfail=3,ejectfail\n"
        "2\t/tmp/gone\tejected\n"
        "2\t/tmp/gone2\tlockfail=1,ejected\n"
        "x\t/bad/type\n"
        "7\t/bad/number\n"
        "3\n"
        "  # indented comment\n"
        "5\t/media/cdrom\n";
    auto drives = Gondal::Win32DriveEnumerator::parseDriveTable(table);
    ASSERT_EQ(typesAndRoots(drives), (std::vector<std::pair<unsigned, std::string>>{
                                         {2, "/tmp/card a"}, {3, "/srv/data"}, {2, "/tmp/card b"}, {5, "/media/cdrom"}}));
    EXPECT_TRUE(drives[0].flags.empty());
    // The flags field of /srv/data holds only a carriage return, which must not become a flag.
    EXPECT_TRUE(drives[1].flags.empty());
    // The space after the comma in "flushfail, lockfail=3" is trimmed.
    EXPECT_EQ(drives[2].flags, (std::vector<std::string>{"flushfail", "lockfail=3", "ejectfail"}));
    // A flag is found by the name before its equals sign, and only by the full name: "lockfail"
    // matches "lockfail=3", "lock" doesn't.
    EXPECT_TRUE(drives[2].hasFlag("lockfail"));
    EXPECT_TRUE(drives[2].hasFlag("flushfail"));
    EXPECT_FALSE(drives[2].hasFlag("lock"));
    EXPECT_FALSE(drives[2].hasFlag("closefail"));
    EXPECT_EQ(drives[2].flagNumber("lockfail", 0), 3);
    // A flag that is absent gives the caller's default, here -1.
    EXPECT_EQ(drives[2].flagNumber("dismountfail", -1), -1);
}

TEST(DriveTable, IsReadAgainAtEveryEnumerationAndEjectingHidesTheCard) {
    TempDir dir;
    std::string table = dir / "drives";
    // The card folder is never created: a drive in the table is listed whether or not its root
    // exists.
    TempDir::write(table, "3\t/fixed\n2\t" + dir.path() + "/card\tlockfail=2\n");
    ScopedEnv env("VEXA_DRIVE_TABLE", table);

    RecordingVisitor first;
    Gondal::Win32DriveEnumerator(first).enumerate(false);
    ASSERT_EQ(first.drives.size(), 2u);
    EXPECT_EQ(first.drives[1].root, dir.path() + "/card");
    EXPECT_EQ(first.drives[1].flagNumber("lockfail", 0), 2);

    // The card's line already has lockfail=2, so this adds to existing flags. A root with no line
    // in the table gives false.
    ASSERT_TRUE(Gondal::Win32DriveEnumerator::addDriveTableFlag(table, dir.path() + "/card", "ejected"));
    EXPECT_FALSE(Gondal::Win32DriveEnumerator::addDriveTableFlag(table, "/not/there", "ejected"));
    PlainVisitor second;
    Gondal::Win32DriveEnumerator(&second).enumerate(true);
    EXPECT_EQ(second.seen, (std::vector<std::pair<unsigned, std::string>>{{3, "/fixed"}}));

    // A card put back in is a new line.
    TempDir::write(table, TempDir::read(table) + "2\t/card2\n");
    // The ejected line is still in the table and stays hidden, while the line appended after it
    // shows up.
    EXPECT_EQ(typesAndRoots(Gondal::Win32DriveEnumerator::listDrives()),
              (std::vector<std::pair<unsigned, std::string>>{{3, "/fixed"}, {2, "/card2"}}));

    // Replaces the value set by env above. A table that is named but doesn't exist gives no drives
    // at all.
    ScopedEnv missing("VEXA_DRIVE_TABLE", dir / "no-such-table");
    EXPECT_TRUE(Gondal::Win32DriveEnumerator::listDrives().empty());
}

// Guards the case where a stale listing could be returned: the table is old enough to be kept, has
// been listed already, and then changes just before the next listing.
TEST(DriveTable, ASettledTableKeptBetweenEnumerationsStillShowsEveryChangeAtTheNextOne) {
    TempDir dir;
    const std::string line = "2\t" + dir.path() + "/card";
    struct Case {
        const char* name;
        std::function<void(const std::string& table)> change;
        std::vector<std::pair<unsigned, std::string>> after;
    };
    // Each change leaves a different trace. "/cord" is as long as "/card", so the size can't give
    // it away; the others replace the file, make it longer or remove it.
    const std::vector<Case> cases = {
        {"rewritten in place, same size",
         [&](const std::string& table) { TempDir::write(table, "2\t" + dir.path() + "/cord\n"); },
         {{2, dir.path() + "/cord"}}},
        {"ejected (replaced by a rename)",
         [&](const std::string& table) {
             // A failed ASSERT here returns only from the lambda, so the loop below still goes on
             // to its comparison.
             ASSERT_TRUE(Gondal::Win32DriveEnumerator::addDriveTableFlag(table, dir.path() + "/card", "ejected"));
         },
         {}},
        {"a card added", [&](const std::string& table) { TempDir::write(table, line + "\n3\t/fixed\n"); },
         {{2, dir.path() + "/card"}, {3, "/fixed"}}},
        {"removed", [](const std::string& table) { fs::remove(table); }, {}},
    };
    // All tables are written before the wait, so one wait serves every case.
    for (size_t i = 0; i < cases.size(); ++i) TempDir::write(dir / ("drives" + std::to_string(i)), line + "\n");
    // Only a table whose status has not changed for a few seconds is kept: wait until all are.
    struct stat st {};
    // The last table written has the latest change time, so once it has settled the others have
    // too. With a change time of 100 the loop ends when the clock reads 104. The change time can't
    // be set back by hand, hence a real wait.
    ASSERT_EQ(::stat((dir / ("drives" + std::to_string(cases.size() - 1))).c_str(), &st), 0);
    while (std::time(nullptr) <= st.st_ctim.tv_sec + 3) std::this_thread::sleep_for(std::chrono::milliseconds(100));

    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string table = dir / ("drives" + std::to_string(i));
        ScopedEnv env("VEXA_DRIVE_TABLE", table);
        // The first listing gives the enumerator the chance to keep the table, and the second must
        // give the same answer from whatever it kept.
        for (int twice = 0; twice < 2; ++twice)
            ASSERT_EQ(typesAndRoots(Gondal::Win32DriveEnumerator::listDrives()),
                      (std::vector<std::pair<unsigned, std::string>>{{2, dir.path() + "/card"}}))
                << cases[i].name;
        cases[i].change(table);
        EXPECT_EQ(typesAndRoots(Gondal::Win32DriveEnumerator::listDrives()), cases[i].after) << cases[i].name;
    }
}

namespace {

// A sysfs tree like the kernel's: /dev/block/MAJ:MIN links to the device folder; a partition
// folder sits inside its disk's folder and holds a "partition" file.
class SysfsFixture {
public:
    // The dev/block folder must exist before link() can put anything in it.
    explicit SysfsFixture(const std::string& root) : root_(root) { fs::create_directories(root_ + "/dev/block"); }

    // A null removable leaves that file out.
    void disk(const std::string& devicePath, const std::string& majorMinor, const char* removable) {
        fs::create_directories(root_ + devicePath);
        if (removable) TempDir::write(root_ + devicePath + "/removable", std::string(removable) + "\n");
        link(devicePath, majorMinor);
    }
    // The partition gets no "removable" file of its own; only its disk's folder has one.
    void partition(const std::string& diskPath, const std::string& name, const std::string& majorMinor) {
        fs::create_directories(root_ + diskPath + "/" + name);
        TempDir::write(root_ + diskPath + "/" + name + "/partition", "1\n");
        link(diskPath + "/" + name, majorMinor);
    }

private:
    void link(const std::string& devicePath, const std::string& majorMinor) {
        // The target is relative to the link's own folder: from root/dev/block, "../.." is root,
        // so "/devices/x" leads to root/devices/x. Creating a second link with the same number
        // pair throws.
        fs::create_symlink("../.." + devicePath, root_ + "/dev/block/" + majorMinor);
    }
    std::string root_;
};

}  // namespace

TEST(MountTable, ClassifiesBlockDevicesBySysfsAndSkipsWhatIsNoDrive) {
    TempDir dir;
    SysfsFixture sysfs(dir / "sys");
    sysfs.disk("/devices/pci0000:00/ata1/block/sda", "8:0", "0");
    sysfs.partition("/devices/pci0000:00/ata1/block/sda", "sda1", "8:1");
    sysfs.partition("/devices/pci0000:00/ata1/block/sda", "sda2", "8:2");
    sysfs.disk("/devices/pci0000:00/usb1/1-1/block/sdb", "8:16", "1");
    sysfs.partition("/devices/pci0000:00/usb1/1-1/block/sdb", "sdb1", "8:17");
    // The removable file says 0 here, yet /media/sd is expected as type 2, so that file alone
    // can't decide the type. Likewise sr0 says 1 but is expected as type 5.
    sysfs.disk("/devices/platform/mmc_host/mmc0/mmc0:0001/block/mmcblk0", "179:0", "0");
    sysfs.partition("/devices/platform/mmc_host/mmc0/mmc0:0001/block/mmcblk0", "mmcblk0p1", "179:1");
    sysfs.disk("/devices/pci0000:00/ata2/block/sr0", "11:0", "1");
    // Known to sysfs, so that /data is missing from the result because of the later mount over it
    // and not because its device is unknown.
    sysfs.disk("/devices/virtual/block/dm-0", "254:0", "0");

    // The third field is the device number, the fourth the root within the file system and the
    // fifth the mount point. The number of optional fields before the lone hyphen varies: none for
    // /media/sd, two for /home. A space in a path is written as octal 040, so the card's root
    // reads back as "CARD ONE".
    const std::string mountinfo =
        "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
        "28 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "29 28 8:2 / /home rw,relatime shared:2 master:1 - ext4 /dev/sda2 rw\n"
        "30 28 8:17 / /media/user/CARD\\040ONE rw,nosuid - vfat /dev/sdb1 rw\n"
        "31 28 179:1 / /media/sd rw - vfat /dev/mmcblk0p1 rw\n"
        "32 28 11:0 / /media/cdrom ro - iso9660 /dev/sr0 ro\n"
        "33 28 0:40 / /net/share rw - nfs4 server:/export rw\n"
        "34 28 7:3 / /snap/core/1 ro - squashfs /dev/loop3 ro\n"
        "35 28 8:2 /var/lib/x /etc/hosts rw - ext4 /dev/sda2 rw\n"
        "36 28 0:50 / /run/user/1000 rw - tmpfs tmpfs rw\n"
        "37 28 254:0 / /data rw - xfs /dev/mapper/vg-data rw\n"
        "38 28 0:51 / /data rw - tmpfs tmpfs rw\n"       // mounted over: /data is no drive now
        "39 28 8:17 / /mnt/again rw - vfat /dev/sdb1 rw\n"
        "40 28 9:9 / /mnt/unknown rw - ext4 /dev/md9 rw\n"  // not in sysfs: not classified
        "41 28 8:2 /@backup /backup rw - btrfs /dev/sda2 rw,subvol=/@backup\n"
        "garbage line\n";
    std::string path = dir / "mountinfo";
    TempDir::write(path, mountinfo);

    auto drives = Gondal::Win32DriveEnumerator::readMountTable(path, dir / "sys");
    // Device 8:17 is mounted twice and appears twice. The /etc/hosts line, which mounts only a
    // subfolder, is left out, but the btrfs line with root /@backup is kept.
    EXPECT_EQ(typesAndRoots(drives), (std::vector<std::pair<unsigned, std::string>>{
                                         {3, "/"},
                                         {3, "/home"},
                                         {2, "/media/user/CARD ONE"},
                                         {2, "/media/sd"},
                                         {5, "/media/cdrom"},
                                         {4, "/net/share"},
                                         {2, "/mnt/again"},
                                         {3, "/backup"},
                                     }));
}

// Device 0:60 has no sysfs entry, and the sysfs folder given doesn't even exist, yet "/" is listed
// as type 3. The exception is for the root: /proc is still skipped.
TEST(MountTable, ARootWithoutBlockDeviceIsStillTheFixedDrive) {
    TempDir dir;
    std::string path = dir / "mountinfo";
    TempDir::write(path,
                   "100 1 0:60 / / rw - overlay overlay rw,lowerdir=/x\n"
                   "101 100 0:61 / /proc rw - proc proc rw\n");
    EXPECT_EQ(typesAndRoots(Gondal::Win32DriveEnumerator::readMountTable(path, dir / "no-sys")),
              (std::vector<std::pair<unsigned, std::string>>{{3, "/"}}));
    // A mount table that can't be found gives an empty list, not an exception.
    EXPECT_TRUE(Gondal::Win32DriveEnumerator::readMountTable(dir / "missing", dir.path()).empty());
}
