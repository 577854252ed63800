// The drive sources: the drive table (and its flags), and the mount table classified
// against a small sysfs tree whose second disk's removable flag comes from the input.
// The first byte picks the source.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "Gondal/Win32DriveEnumerator.h"

namespace {

// A sysfs tree with a removable disk and its partition, a fixed disk, an SD card and a
// CD drive, linked from dev/block as the kernel does.
const std::string& sysfs() {
    static const std::string root = [] {
        const std::string sys = FuzzSupport::tempFolder() + "/sys";
        namespace fs = std::filesystem;
        const struct {
            const char* devnum;
            const char* folder;
            const char* removable;
            bool partition;
        } devices[] = {{"8:0", "block/sda", "1", false},
                       {"8:1", "block/sda/sda1", nullptr, true},
                       {"8:16", "block/sdb", "0", false},
                       {"179:0", "block/mmcblk0", "0", false},
                       {"11:0", "block/sr0", "1", false}};
        fs::create_directories(sys + "/dev/block");
        for (const auto& d : devices) {
            fs::create_directories(sys + "/" + d.folder);
            if (d.removable) FuzzSupport::writeFile(sys + "/" + d.folder + "/removable", d.removable);
            if (d.partition) FuzzSupport::writeFile(sys + "/" + d.folder + "/partition", "1");
            ::symlink(("../../" + std::string(d.folder)).c_str(),
                      (sys + "/dev/block/" + d.devnum).c_str());
        }
        return sys;
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzSupport::Input input(data, size);
    const uint8_t source = input.byte();
    const std::string file = FuzzSupport::tempFolder() + "/input";
    if (source & 1) {
        // The first line is the second disk's "removable" flag, the rest the mount table.
        const std::string flag = input.until('\n');
        FuzzSupport::writeFile(sysfs() + "/block/sdb/removable", flag);
        FuzzSupport::writeFile(file, input.rest());
        for (const Gondal::DriveInfo& drive : Gondal::Win32DriveEnumerator::readMountTable(file, sysfs()))
            (void)drive.root.size();
        return 0;
    }
    const std::string text = input.rest();
    for (const Gondal::DriveInfo& drive : Gondal::Win32DriveEnumerator::parseDriveTable(text)) {
        (void)drive.hasFlag("ejected");
        (void)drive.flagNumber("lockfail", 0);
    }
    // The eject step rewrites the table with a flag on one root.
    FuzzSupport::writeFile(file, text);
    const auto drives = Gondal::Win32DriveEnumerator::readDriveTable(file);
    if (!drives.empty())
        (void)Gondal::Win32DriveEnumerator::addDriveTableFlag(file, drives.front().root, "ejected");
    return 0;
}
