/*
 * Keeps the registry of devices by name and the list of descriptions built from it. A rebuild asks
 * each enumerator for its devices, then derives the descriptions from the merged map, so the two
 * belong together. Look-ups, descriptions and rebuilds share registryLock_, and rebuildHeld
 * expects its caller to hold it.
 */
#include "Common/KordoPluginDeviceManager.h"

#include <chrono>

#include "Common/KordoPluginCardReaderEnumerator.h"
#include "Common/KordoPluginDeviceEnumerator.h"
#include "Common/KordoPluginException.h"
#include "Drovane/DeviceInfo.h"
#include "Drovane/SlotInfo.h"

namespace KordoPlugin {

namespace {
const char* const SOURCE = KORDO_SOURCE("KordoPluginDeviceManager");

const char* statusWord(DeviceState state) {
    switch (state) {
        case DEVICE_BUSY: return "busy";
        case DEVICE_UPDATING: return "updating";
        default: return "ready";
    }
}
}  // namespace

DeviceManager::DeviceManager() {
    enumerators_[Drovane::DeviceInfo::DEVICE_TYPE_COMMERCIAL_READER] =
        std::make_unique<CardReaderEnumerator>();
    // The factory may answer null, and then no entry is made, so rebuildHeld can dereference each
    // enumerator unchecked.
    if (auto programmers = makeTamrinDeviceEnumerator())
        enumerators_[Drovane::DeviceInfo::DEVICE_TYPE_TAMRIN_PROGRAMMER] = std::move(programmers);
}

// Works on a copy of the map, so the registry stays unlocked while devices are waited for. All
// devices share one deadline: with 500 ms, if the first takes 200, the second gets about 300. Once
// the time is used up, the rest are asked with 0. The first device that fails to stop ends the
// loop.
bool DeviceManager::stopOperationsWithin(unsigned long ms) {
    std::map<std::string, DevicePtr> devices;
    {
        ScopedLock lock(registryLock_);
        devices = devices_;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto& entry : devices) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!entry.second->stopWithin(left.count() > 0 ? static_cast<unsigned long>(left.count()) : 0))
            return false;
    }
    return true;
}

DeviceManager::~DeviceManager() {
    ScopedLock lock(registryLock_);
    devices_.clear();
    deviceInfo_.clear();
    enumerators_.clear();
}

void DeviceManager::refresh() {
    ScopedLock lock(registryLock_);
    rebuildHeld();
}

void DeviceManager::refreshFor(std::chrono::steady_clock::time_point asked) {
    ScopedLock lock(registryLock_);
    // A rebuild that began after the question was asked already answers it. One that began at 10
    // and ended at 14 doesn't answer a question asked at 12.
    if (lastRebuild_ > asked) return;
    rebuildHeld();
}

void DeviceManager::rebuildHeld() {
    const auto began = std::chrono::steady_clock::now();
    devices_.clear();
    for (auto& entry : enumerators_) {
        DeviceEnumerator& enumerator = *entry.second;
        // The enumerator's own mutex covers both enumerate and the reading of its result. It is
        // taken after registryLock_; keep that order.
        ScopedLock enumeratorLock(enumerator.getMutex());
        enumerator.enumerate();
        // insert keeps the device already there when two enumerators report the same name.
        for (const auto& device : enumerator.getDevices()) devices_.insert(device);
    }
    deviceInfo_.clear();
    for (const auto& entry : devices_) {
        Device& device = *entry.second;
        Drovane::DeviceInfo info(entry.first, device.getType());
        info.setSlots(device.getSlots());
        info.setStatus(statusWord(device.getState()));
        if (device.getType() == Drovane::DeviceInfo::DEVICE_TYPE_TAMRIN_PROGRAMMER)
            info.setDescription(tamrinDeviceDescription(device));
        deviceInfo_.push_back(info);
    }
    lastRebuild_ = began;  // only a whole rebuild answers later questions
}

DevicePtr DeviceManager::getDevice(const std::string& name) {
    ScopedLock lock(registryLock_);
    auto found = devices_.find(name);
    if (found == devices_.end()) {
        KORDO_THROW(Exceptions::DeviceNotFoundException, "Can't find device named " + name, SOURCE,
                    "KordoPlugin::DeviceManager::getDevice");
    }
    return found->second;
}

DevicePtr DeviceManager::findDevice(const std::string& operationId) {
    ScopedLock lock(registryLock_);
    for (const auto& entry : devices_) {
        if (entry.second->getCurrentOperationId() == operationId) return entry.second;
    }
    KORDO_THROW(Exceptions::DeviceNotFoundException,
                "No device is executing operation " + operationId, SOURCE,
                "KordoPlugin::DeviceManager::findDevice");
}

std::vector<Drovane::DeviceInfo> DeviceManager::getDeviceInfo() {
    ScopedLock lock(registryLock_);
    return deviceInfo_;
}

// Weak defaults: a strong definition linked into the same library replaces them.
__attribute__((weak)) std::unique_ptr<DeviceEnumerator> makeTamrinDeviceEnumerator() {
    return nullptr;
}

__attribute__((weak)) std::string tamrinDeviceDescription(Device&) { return std::string(); }

}  // namespace KordoPlugin
