// The device registry: one enumerator per device type, the merged name-indexed device map
// and the device-information list of the list-devices answer.
//
// Owned by the PluginState. The registry lock guards the device map and the information
// list: refresh() rebuilds them under it and getDevice()/findDevice() look up under it, so
// a look-up never reads a map being rebuilt; the devices are shared, so a device found by a
// listener stays alive while the listener uses it.
// Lock order: plug-in state lock, registry lock, an enumerator's mutex, a device's state lock.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/KordoPluginCriticalSection.h"
#include "Common/KordoPluginDevice.h"

namespace Drovane {
class DeviceInfo;
}

namespace KordoPlugin {

class DeviceEnumerator;

class DeviceManager {
public:
    // Creates the card-reader enumerator and, when one is linked in, the programmer's.
    DeviceManager();
    // Deletes the enumerators, which end the operations of the devices they drop.
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    void refresh();
    // The same, unless a rebuild began after `asked`: its lists are already newer than the
    // question (a burst of list requests queued behind one rebuild shares it).
    void refreshFor(std::chrono::steady_clock::time_point asked);
    // Throws Exceptions::DeviceNotFoundException "Can't find device named " + name.
    DevicePtr getDevice(const std::string& name);
    // The first device in name order running that operation id; throws
    // Exceptions::DeviceNotFoundException "No device is executing operation " + id.
    DevicePtr findDevice(const std::string& operationId);
    // A copy of the list built by the last refresh.
    std::vector<Drovane::DeviceInfo> getDeviceInfo();
    // Asks every running operation to stop and waits for them, up to ms in all; false
    // when one is still running then (a thread stuck in the system).
    bool stopOperationsWithin(unsigned long ms);

private:
    CriticalSection_T registryLock_;
    std::map<std::string, std::unique_ptr<DeviceEnumerator>> enumerators_;  // by device type
    std::map<std::string, DevicePtr> devices_;                              // by device name
    std::vector<Drovane::DeviceInfo> deviceInfo_;
    std::chrono::steady_clock::time_point lastRebuild_{};  // when the last rebuild began

    void rebuildHeld();
};

// The programmer's enumerator and its device description, defined with the programmer's
// code; the weak defaults (no enumerator, empty text) stand while it is not linked in.
std::unique_ptr<DeviceEnumerator> makeTamrinDeviceEnumerator();
std::string tamrinDeviceDescription(Device& device);

}  // namespace KordoPlugin
