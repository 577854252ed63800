// Keeps the devices of one device type up to date. Owned by the DeviceManager; the
// registry holds the enumerator's mutex while it calls enumerate() and copies the devices
// (the programmer's finder thread takes it too).
#pragma once
#include <map>
#include <string>

#include "Common/KordoPluginDevice.h"
#include "platform/Mutex_T.h"

namespace KordoPlugin {

class DeviceEnumerator {
public:
    DeviceEnumerator() = default;
    // Drops the enumerator's references; a device whose last reference this was ends its
    // running operation in its own destructor.
    virtual ~DeviceEnumerator();
    DeviceEnumerator(const DeviceEnumerator&) = delete;
    DeviceEnumerator& operator=(const DeviceEnumerator&) = delete;

    // Brings the devices map up to date. Called with getMutex() held.
    virtual void enumerate() = 0;

    // Called with getMutex() held.
    const std::map<std::string, DevicePtr>& getDevices() const { return devices_; }
    Mutex_T<>& getMutex() { return mutex_; }

protected:
    std::map<std::string, DevicePtr> devices_;  // by device name

private:
    Mutex_T<> mutex_;
};

}  // namespace KordoPlugin
