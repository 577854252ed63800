#include "Common/KordoPluginCardReaderEnumerator.h"

#include <vector>

#include "Common/KordoPluginCardReaderDevice.h"
#include "Gondal/Win32DriveEnumerator.h"

namespace KordoPlugin {

CardReaderEnumerator::~CardReaderEnumerator() {
    for (auto& entry : devices_) entry.second->stopAndJoin();
}

void CardReaderEnumerator::enumerate() {
    seenRoots_.clear();
    Gondal::Win32DriveEnumerator(*this).enumerate(false);
    syncDevices();
}

void CardReaderEnumerator::visit(const std::string& root, unsigned type) {
    if (type == Gondal::DRIVE_TYPE_REMOVABLE) seenRoots_.insert(root);
}

void CardReaderEnumerator::syncDevices() {
    for (const auto& root : seenRoots_) {
        if (devices_.count(root) == 0) devices_[root] = std::make_shared<CardReaderDevice>(root);
    }
    std::vector<DevicePtr> vanished;
    for (auto it = devices_.begin(); it != devices_.end();) {
        if (seenRoots_.count(it->first) == 0) {
            vanished.push_back(it->second);
            it = devices_.erase(it);
        } else {
            ++it;
        }
    }
    // A card pulled during an operation: stop it and wait for its thread, so the device
    // never goes while its handler still runs.
    for (auto& device : vanished) device->stopAndJoin();
}

}  // namespace KordoPlugin
