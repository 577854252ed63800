/*
 * Asks udisks2 over the system bus to unmount a block device or eject its drive. Each request
 * opens its own connection, turns the kernel name into an object path and reduces the outcome to a
 * Result. Ejecting takes two calls, since the drive is a separate object that must first be read
 * from the block device. VolumeControl::lock falls back to umount2 on Unavailable but gives up on
 * Failed.
 */
#include "Udisks.h"

#include <systemd/sd-bus.h>

#include <cctype>
#include <cstdio>

#include "Pexo/Logger.h"

namespace win32 {
namespace udisks {

namespace {

const char SERVICE[] = "org.freedesktop.UDisks2";
const char TAG[] = "win32::udisks";

// udisks2 names a block device's object after its kernel name, other bytes as "_xx".
std::string blockObject(const std::string& name) {
    std::string path = "/org/freedesktop/UDisks2/block_devices/";
    for (unsigned char c : name) {
        // The byte is unsigned because isalnum is undefined for negative values. "dm-0" becomes
        // "dm_2d0".
        if (std::isalnum(c)) {
            path += static_cast<char>(c);
        } else {
            // Holds the underscore, two hex digits and the terminating zero.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "_%02x", c);
            path += escaped;
        }
    }
    return path;
}

// One connection to the system bus for one step.
class Bus {
public:
    Bus() { opened_ = sd_bus_open_system(&bus_) >= 0; }
    // Sends what is still queued before closing; a null bus is accepted, so a failed open needs no
    // check here.
    ~Bus() { sd_bus_flush_close_unref(bus_); }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
    bool opened() const { return opened_; }
    sd_bus* get() const { return bus_; }

private:
    sd_bus* bus_ = nullptr;
    bool opened_ = false;
};

// Reads error's name and message, so callers must run it before sd_bus_error_free.
Result resultOf(int r, const sd_bus_error& error) {
    if (r >= 0) return Result::Done;
    // These two names mean nobody answers for the service on the bus; other errors count as a
    // refusal or failure.
    const bool absent = sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                        sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
    Pexo::Logger::instance().log(5, TAG,
                                 std::string("udisks2: ") + (error.message ? error.message : "failed"));
    return absent ? Result::Unavailable : Result::Failed;
}

// Calls a method of udisks2 that takes only an empty options dictionary.
Result call(const Bus& bus, const std::string& object, const char* interface, const char* method) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus.get(), SERVICE, object.c_str(), interface, method, &error,
                                     &reply, "a{sv}", 0);
    const Result result = resultOf(r, error);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return result;
}

}  // namespace

Result unmount(const std::string& blockName) {
    Bus bus;
    if (!bus.opened()) return Result::Unavailable;
    return call(bus, blockObject(blockName), "org.freedesktop.UDisks2.Filesystem", "Unmount");
}

Result eject(const std::string& blockName) {
    Bus bus;
    if (!bus.opened()) return Result::Unavailable;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_get_property(bus.get(), SERVICE, blockObject(blockName).c_str(),
                                "org.freedesktop.UDisks2.Block", "Drive", &error, &reply, "o");
    std::string drive;
    const char* path = nullptr;
    // The string read belongs to reply, so it is copied before the unref below.
    if (r >= 0 && sd_bus_message_read(reply, "o", &path) >= 0 && path) drive = path;
    const Result found = resultOf(r, error);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (found != Result::Done) return found;
    // An unreadable reply leaves drive empty, and "/" is udisks2's value for a block device
    // without a drive.
    if (drive.empty() || drive == "/") return Result::Failed;
    return call(bus, drive, "org.freedesktop.UDisks2.Drive", "Eject");
}

}  // namespace udisks
}  // namespace win32
