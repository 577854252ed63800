// Dismount and eject through udisks2 on the system bus, for VolumeControl's real volumes.
// The service runs sandboxed in a mount namespace of its own: an umount2 there leaves the
// volume mounted for the rest of the system, while udisks2 works in the system's own
// namespace (and asks polkit whether this user may). Blocking calls; any thread.
#pragma once
#include <string>

namespace win32 {
namespace udisks {

enum class Result {
    Done,
    Failed,       // udisks2 refused (busy, not allowed, no such drive)
    Unavailable,  // no system bus or no udisks2 on it
};

// blockName: the kernel name of the mounted block device ("sdb1", "mmcblk0p1").
Result unmount(const std::string& blockName);
// Ejects the drive holding that block device.
Result eject(const std::string& blockName);

}  // namespace udisks
}  // namespace win32
