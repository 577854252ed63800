/*
 * Ejects a removable volume on Windows. ejectVolume() gets a handle from openVolume(), flushes it,
 * then locks, dismounts and ejects through that same handle, and closes it last. The order
 * matters, since data must reach the medium before the dismount and the lock belongs to the handle
 * that took it.
 */
#include "Common/KordoPluginWin32StorageManager.h"

#include "Gondal/Thread_T.h"
#include "Pexo/Logger.h"

namespace KordoPlugin {

namespace {
const char* const OPEN_TAG = "KordoPlugin::Win32StorageManager::openVolume";
const char* const EJECT_TAG = "KordoPlugin::Win32StorageManager::ejectVolume";
constexpr int LOCK_ATTEMPTS = 20;
constexpr int REMOVABLE_DRIVE = 2;

void log(const char* tag, const std::string& text) { Pexo::Logger::instance().log(3, tag, text); }
}  // namespace

// Returns an open handle that the caller must close, or INVALID_VOLUME_HANDLE, in which case
// nothing is left open.
win32::VolumeHandle Win32StorageManager::openVolume(const std::string& volume) {
    const int driveType = win32::VolumeControl::driveType(volume);
    const win32::VolumeHandle handle = win32::VolumeControl::open(volume);
    if (handle == win32::INVALID_VOLUME_HANDLE) {
        log(OPEN_TAG, "Unable to open volume" + volume);
        return win32::INVALID_VOLUME_HANDLE;
    }
    bool removable = false;
    if (!win32::VolumeControl::queryRemovable(handle, removable)) {
        log(OPEN_TAG,
            "IOCTL_STORAGE_QUERY_PROPERTY failed to retrieve STORAGE_DESCRIPTOR_HEADER for volume " +
                volume);
        win32::VolumeControl::close(handle);
        return win32::INVALID_VOLUME_HANDLE;
    }
    // Both sources must agree: the drive type and the device's own answer to the storage query.
    if (driveType != REMOVABLE_DRIVE || !removable) {
        log(OPEN_TAG, volume + " is not a removable drive");
        win32::VolumeControl::close(handle);
        return win32::INVALID_VOLUME_HANDLE;
    }
    return handle;
}

// Windows refuses the lock while others hold files open on the volume, so it is retried. There are
// at most 20 attempts with a pause after each failure, so a pause of 100 ms would give up after
// about 2 seconds.
bool Win32StorageManager::lockVolume(win32::VolumeHandle handle) {
    const unsigned long pause = win32::VolumeControl::lockRetryMs();
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        if (win32::VolumeControl::lock(handle)) return true;
        Gondal::Thread_T::sleep(pause);
    }
    return false;
}

bool Win32StorageManager::ejectVolume(const std::string& volume, Gondal::Card* card) {
    const win32::VolumeHandle handle = openVolume(volume);
    if (handle == win32::INVALID_VOLUME_HANDLE) {
        // The card is released exactly once whether or not the volume opens, so the caller must
        // not release it again.
        if (card != nullptr) card->release();
        return false;
    }

    int error = 0;
    const bool flushed = win32::VolumeControl::flush(handle, error, card);
    if (card != nullptr) card->release();
    if (!flushed) {
        log(EJECT_TAG, "Eject failed, FlushFileBuffers returned " + std::to_string(error));
        win32::VolumeControl::close(handle);
        return false;
    }
    bool dismounted = false;
    bool ejected = false;
    if (lockVolume(handle) && win32::VolumeControl::dismount(handle)) {
        dismounted = true;
        if (win32::VolumeControl::allowRemoval(handle) && win32::VolumeControl::eject(handle)) {
            ejected = true;
            log(EJECT_TAG, "Volume " + volume + " has been ejected safely");
        } else {
            // The dismount alone makes the result true; a failed eject changes only the message.
            log(EJECT_TAG, "Volume " + volume + " can be safely removed");
        }
    }
    // Closing also gives up the volume lock. A failed close returns false even after a successful
    // eject.
    if (!win32::VolumeControl::close(handle)) return false;
    return dismounted || ejected;
}

}  // namespace KordoPlugin
