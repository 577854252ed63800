// Lists the drives of the machine and calls a visitor once per drive.
//
// Source: when the environment variable VEXA_DRIVE_TABLE names a file, that drive table
// (read again whenever the file changes, so tests can insert and remove cards); otherwise
// the mount table /proc/self/mountinfo with sysfs. Built and used on one thread; the
// visitor is not owned.
//
// Drive table: one drive a line, fields separated by tabs: the drive type number, the root
// folder, and optionally a comma-separated list of flags. Lines starting with "#" and blank
// lines are skipped, and so is a line whose flags hold "ejected" (the card was taken out).
// The flag "mounted" says the root is a real mounted volume (a loop-mounted image in a
// test): the volume calls run for real on it, and the line counts only while the root is
// a mount point.
// A line whose type is not a number or which has no root is skipped with a level-5 log line.
//
// Mount table: only mounts of a whole file system (mountinfo root "/", or a btrfs subvolume)
// count. A block device
// is removable (2) when its disk's sysfs "removable" flag is 1 or it is an SD/MMC card, a
// CD/DVD (5) for sr devices and iso9660/udf, otherwise fixed (3); network file systems are
// remote (4); the root folder "/" is always fixed, also when it is not on a block device (a
// container's overlay); everything else (proc, tmpfs, squashfs images, ...) is not a drive.
// When a mount point is mounted over, the last mount counts.
#pragma once
#include <string>
#include <vector>

#include "Gondal/DriveVisitor.h"

namespace Gondal {

class Win32DriveEnumerator {
public:
    explicit Win32DriveEnumerator(DriveVisitor& visitor) : visitor_(&visitor) {}
    explicit Win32DriveEnumerator(DriveVisitor* visitor) : visitor_(visitor) {}

    // Calls the visitor once per drive. The flag is accepted for callers; both values list
    // every drive. Never throws: an unreadable source lists no drive (logged at level 6).
    void enumerate(bool flag = false);

    // The drives enumerate() would visit, in order.
    static std::vector<DriveInfo> listDrives();

    // Parses drive-table text (see above); "ejected" lines are left out.
    static std::vector<DriveInfo> parseDriveTable(const std::string& text);
    // Reads and parses a drive-table file; a missing file gives no drive.
    static std::vector<DriveInfo> readDriveTable(const std::string& path);
    // Adds a flag to the line of root in the drive-table file (rewritten atomically, comments
    // kept). False when the file cannot be read or written or holds no such root.
    static bool addDriveTableFlag(const std::string& path, const std::string& root,
                                  const std::string& flag);

    // Classifies the mounts of a mountinfo file against a sysfs tree (normally
    // "/proc/self/mountinfo" and "/sys").
    static std::vector<DriveInfo> readMountTable(const std::string& mountinfoPath,
                                                 const std::string& sysfsRoot);

private:
    DriveVisitor* visitor_;
};

}  // namespace Gondal
