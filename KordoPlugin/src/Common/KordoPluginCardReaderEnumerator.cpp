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
        auto known = devices_.find(root);
        if (known == devices_.end()) {
            devices_[root] = std::make_shared<CardReaderDevice>(root);
        } else {
            // The card now in the reader (or whatever stands at its root) is the one its
            // next operations may work on.
            std::static_pointer_cast<CardReaderDevice>(known->second)->noteCardIdentity();
        }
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
