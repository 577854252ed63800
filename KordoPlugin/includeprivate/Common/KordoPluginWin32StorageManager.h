// Safe removal of a card reader's volume after a write or verify: open, flush, lock,
// dismount, allow removal, eject, close, with the level-3 log lines of each step. No
// state; called on operation threads. Never throws.
#pragma once
#include <string>

#include "Gondal/Card.h"
#include "win32/VolumeControl.h"

namespace KordoPlugin {

class Win32StorageManager {
public:
    // The volume's handle, or win32::INVALID_VOLUME_HANDLE when it cannot be opened or is
    // not a removable drive.
    static win32::VolumeHandle openVolume(const std::string& volume);
    // Up to 20 lock attempts, a pause after each failure; true at the first success.
    static bool lockVolume(win32::VolumeHandle handle);
    // True when the volume was at least dismounted. volume: the device name less its
    // trailing separator. card: the volume's root as the operation holds it, through which
    // the volume is flushed; it is let go right after, since a held root keeps the volume
    // busy.
    static bool ejectVolume(const std::string& volume, Gondal::Card* card = nullptr);
};

}  // namespace KordoPlugin
