// The programmer's enumerator and its finder thread. The registry owns the enumerator; the
// enumerator owns the finder, which every 2000 ms probes the eight programmer links under
// the enumerator's mutex (released only while it uploads firmware), brings each programmer
// into application mode, updates old firmware and adds a TamrinDevice for every programmer
// that is ready. enumerate() (the registry's refresh, mutex held) drops devices that no
// longer answer a ping, except those being updated.
// Lock order: the enumerator's mutex before a device's state lock.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Common/KordoPluginDeviceEnumerator.h"
#include "Common/TamrinDeviceLib.h"
#include "Common/TamrinFirmwareImage.h"
#include "Gondal/Win32Event.h"
#include "Tessan/WorkingThread.h"
#include "platform/Event_T.h"

namespace KordoPlugin {

class TamrinDeviceEnumerator;
class TamrinDevice;

class TamrinDeviceFinder {
public:
    using ImageMap = std::map<std::int32_t, const TamrinFirmwareImage*>;

    // images: by variant, not owned (they outlive the finder).
    TamrinDeviceFinder(TamrinDeviceEnumerator* enumerator, ImageMap images);

    void setInterval(std::uint32_t ms) { interval_ = ms; }
    std::uint32_t getInterval() const { return interval_; }

    void start() { worker_.start(); }
    bool isRunning() const { return worker_.isRunning(); }
    // Asks the thread to end and ends the wait between passes at once; does not wait.
    void requireTermination() { worker_.requireTermination(); }
    void join() { worker_.join(); }

    // One probe of the eight instances (without the wait); tests run it directly.
    void probePass();
    // Uploads image to a programmer in loader mode (erasing internal sector 0x8000 first
    // when asked); true when the programmer reports success or "not needed".
    bool updateFirmware(TamrinDeviceLib& lib, const TamrinFirmwareImage& image, bool eraseFirst);

    // Upper bound of status polls of one upload.
    static constexpr int MAX_STATUS_POLLS = 100000;

private:
    // One pass, then the wait; false when the interval is 0.
    bool loop();

    ImageMap images_;
    TamrinDeviceEnumerator* enumerator_;
    std::uint32_t interval_ = 0;
    Event_T<Gondal::Win32Event> stopEvent_{false, false};  // ends the wait between passes
    Tessan::WorkingThread worker_{[this] { return loop(); }, [this] { stopEvent_.signal(); }};
};

class TamrinDeviceEnumerator : public DeviceEnumerator {
public:
    // The built-in images, interval 2000 ms, finder started.
    TamrinDeviceEnumerator();
    // images and interval as given; the finder is started only when start is true (tests
    // drive passes with getFinder().probePass()).
    TamrinDeviceEnumerator(TamrinDeviceFinder::ImageMap images, std::uint32_t interval, bool start);
    // Stops and joins the finder, then cancels and drops every device.
    ~TamrinDeviceEnumerator() override;

    // Drops devices that do not answer and are not updating.
    void enumerate() override;

    // Called by the finder with the mutex held. addDevice takes the open layer over and
    // stores the device under its display name (replacing an entry of that name; the
    // replaced device lives on while someone still holds it).
    void addDevice(std::unique_ptr<TamrinDeviceLib> lib);
    // A placeholder in state "updating" built on a closed copy of lib.
    void addUpdatingDevice(const TamrinDeviceLib& lib);
    void removeStaleDevices();

    TamrinDeviceFinder& getFinder() { return finder_; }

private:
    void stopFinder();
    TamrinDeviceFinder finder_;
};

// "major.minor (d2/d3/d4d5)" of the firmware information, numbers in decimal.
std::string firmwareVersionText(const TamrinFirmwareInfo& info);
// 6 "Kordo Tamrin USB", 8 "Kordo Tamrin USB 2.0", else "Unknown Kordo Tamrin variant".
std::string variantName(std::uint8_t variant);

}  // namespace KordoPlugin
