/*
 * Keeps the map of connected Tamrin programmers, keyed by display name, and runs the finder that
 * searches for them. Devices enter through addDevice(), or through addUpdatingDevice() during a
 * firmware update, and enumerate() drops those that no longer answer. Shutdown stops the finder
 * before it empties the map, because the finder holds a pointer to this object.
 */
#include "Common/TamrinDeviceEnumerator.h"

#include <vector>

#include "Common/TamrinDevice.h"
#include "Pexo/Logger.h"
#include "platform/ScopedLock.h"

namespace KordoPlugin {

namespace {
const char* const TAG_CTOR = "KordoPlugin::TamrinDeviceEnumerator::TamrinDeviceEnumerator";
const char* const TAG_DTOR = "KordoPlugin::TamrinDeviceEnumerator::~TamrinDeviceEnumerator";
constexpr std::uint32_t INTERVAL_MS = 2000;
}  // namespace

TamrinDeviceEnumerator::TamrinDeviceEnumerator()
    : TamrinDeviceEnumerator(builtInTamrinFirmwareImages(), INTERVAL_MS, true) {}

TamrinDeviceEnumerator::TamrinDeviceEnumerator(TamrinDeviceFinder::ImageMap images,
                                               std::uint32_t interval, bool start)
    : finder_(this, std::move(images)) {
    // The interval is set before the start, and the thread starts only in the constructor body,
    // when the finder's own construction is complete.
    finder_.setInterval(interval);
    if (start) {
        finder_.start();
        Pexo::Logger::instance().log(3, TAG_CTOR, "Started");
    }
}

TamrinDeviceEnumerator::~TamrinDeviceEnumerator() {
    stopFinder();
    std::vector<DevicePtr> dropped;
    {
        ScopedLock lock(getMutex());
        for (auto& entry : devices_) {
            entry.second->cancelOperation();
            // The second reference keeps each device alive past clear(), so no device is destroyed
            // while the mutex is held.
            dropped.push_back(entry.second);
        }
        devices_.clear();
    }
    // A device whose last reference this is joins its operation thread here.
    dropped.clear();
}

void TamrinDeviceEnumerator::stopFinder() {
    if (!finder_.isRunning()) return;
    // The request must come before the join, which waits until the thread has ended.
    finder_.requireTermination();
    Pexo::Logger::instance().log(3, TAG_DTOR, "Stop signaled to TamrinDeviceFinder");
    finder_.join();
    Pexo::Logger::instance().log(3, TAG_DTOR, "TamrinDeviceFinder stopped");
}

void TamrinDeviceEnumerator::enumerate() { removeStaleDevices(); }

void TamrinDeviceEnumerator::addDevice(std::unique_ptr<TamrinDeviceLib> lib) {
    // Read before lib is moved into the new device, since the pointer is null afterwards.
    const std::string name = lib->getDisplayName();
    // The replaced device (a placeholder, or a device of a replugged programmer) lives on
    // while the registry's copy of the map still holds it.
    devices_[name] = std::make_shared<TamrinDevice>(std::move(lib));
}

// The device gets a closed copy, so lib stays with the caller. A later addDevice() with the same
// display name replaces this entry.
void TamrinDeviceEnumerator::addUpdatingDevice(const TamrinDeviceLib& lib) {
    auto device = std::make_shared<TamrinDevice>(lib.closedCopy());
    device->setState(DEVICE_UPDATING);
    devices_[device->getName()] = device;
}

void TamrinDeviceEnumerator::removeStaleDevices() {
    for (auto it = devices_.begin(); it != devices_.end();) {
        Device& device = *it->second;
        const DeviceState state = device.getState();
        // An updating device is kept without being asked, because the state is tested first and
        // the ping is skipped.
        if (state != DEVICE_UPDATING && !device.isAvailable()) {
            // A busy TamrinDevice reports itself available, so for one this line is reached only
            // if its operation ended after state was read and the ping then failed.
            if (state == DEVICE_BUSY) device.cancelOperation();
            // erase() returns the next entry; the old iterator is no longer valid.
            it = devices_.erase(it);
        } else {
            ++it;
        }
    }
}

// Numbers are decimal without padding, and the last two date bytes are joined with no separator:
// version 2 and 5 with date bytes 3, 14, 20, 15 gives "2.5 (3/14/2015)".
std::string firmwareVersionText(const TamrinFirmwareInfo& info) {
    auto n = [](std::uint8_t b) { return std::to_string(static_cast<unsigned>(b)); };
    return n(info.major) + "." + n(info.minor) + " (" + n(info.date[0]) + "/" + n(info.date[1]) +
           "/" + n(info.date[2]) + n(info.date[3]) + ")";
}

std::string variantName(std::uint8_t variant) {
    switch (variant) {
        case TAMRIN_VARIANT_USB1: return "Kordo Tamrin USB";
        case TAMRIN_VARIANT_USB2: return "Kordo Tamrin USB 2.0";
        default: return "Unknown Kordo Tamrin variant";
    }
}

// The registry's hooks.
std::unique_ptr<DeviceEnumerator> makeTamrinDeviceEnumerator() {
    return std::make_unique<TamrinDeviceEnumerator>();
}

// Joins version and variant with a semicolon, as in "2.5 (3/14/2015);Kordo Tamrin USB 2.0". A
// device of another class gives an empty string.
std::string tamrinDeviceDescription(Device& device) {
    auto* programmer = dynamic_cast<TamrinDevice*>(&device);
    if (!programmer) return std::string();
    const TamrinFirmwareInfo& info = programmer->getDeviceLib().getFirmwareInfo();
    return firmwareVersionText(info) + ";" + variantName(info.variant);
}

}  // namespace KordoPlugin
