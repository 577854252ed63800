// Volume control primitives behind the card eject: open a mounted volume, flush it, lock
// (one attempt), dismount, allow medium removal, eject, close.
//
// Real machine: the volume is a mount point found in /proc/self/mountinfo; flush is
// syncfs; lock+dismount and eject go through udisks2 on the system bus (the sandboxed
// service's own mount namespace cannot unmount for the system). Without udisks2,
// lock+dismount is umount2 (never lazy: a busy volume stays locked out), allow removal
// and eject are SCSI PREVENT ALLOW MEDIUM REMOVAL and START STOP UNIT (LoEj) through SG_IO
// on the whole disk.
// Tests: when VEXA_DRIVE_TABLE names a drive table, the volume is a line of that table;
// each step appends one line to the file named by VEXA_VOLUME_LOG ("open ROOT", "flush",
// "lock N", "dismount", "allow-removal", "eject", "close") and fails where the line's
// flags say (flushfail, lockfail=N, dismountfail, removalfail, ejectfail, closefail).
// A successful dismount marks the line "ejected", so the next enumeration skips it.
//
// Handles are used by one thread at a time; distinct handles are independent.
#pragma once
#include <string>

namespace Gondal {
class Card;
}

namespace win32 {

using VolumeHandle = long;
constexpr VolumeHandle INVALID_VOLUME_HANDLE = -1;

class VolumeControl {
public:
    // The drive type of the volume (2 removable, 3 fixed, 5 optical...); 0 when unknown.
    static int driveType(const std::string& volume);
    // Opens the volume (a mount point, no trailing "/"); INVALID_VOLUME_HANDLE when it
    // is not a mounted volume.
    static VolumeHandle open(const std::string& volume);
    // Whether the medium is removable; false when the device cannot be asked.
    static bool queryRemovable(VolumeHandle handle, bool& removable);
    // Writes cached data out; on failure error holds the system error number. With card
    // (the volume's root held by the operation that ejects it), the flush goes through it,
    // on a volume of the drive table too, after that volume's simulated step; without, the
    // volume's root is opened by its path.
    static bool flush(VolumeHandle handle, int& error, const Gondal::Card* card = nullptr);
    // One lock attempt: false while another program keeps the volume open.
    static bool lock(VolumeHandle handle);
    static bool dismount(VolumeHandle handle);
    static bool allowRemoval(VolumeHandle handle);
    static bool eject(VolumeHandle handle);
    static bool close(VolumeHandle handle);

    // Pause between lock attempts in ms: VEXA_LOCK_RETRY_MS, default 500.
    static unsigned long lockRetryMs();
};

}  // namespace win32
