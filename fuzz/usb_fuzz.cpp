// A USB device plugged into the programmer's driver on the simulated bus: the device and
// configuration descriptors it answers (and the replies to the driver's descriptor reads,
// which may differ from the tables), then the descriptor and interface queries of user
// mode. Every kernel pool block must be back once the device is removed.
//
// Input: flag byte; 1: a device descriptor, 2: a configuration descriptor follow, each as
// a u16 length and the bytes; the rest are descriptor replies (status byte, u16 length,
// bytes), answered in order before the tables.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "kordox64/KordoIoctl.h"
#include "kordox64/Kordox64.h"
#include "usbsim/ScriptedDevice.h"
#include "usbsim/SimBus.h"
#include "usbsim/SimPnpManager.h"
#include "wdm/Kernel.h"
#include "wdm/Pool.h"
#include "win32/DeviceIo.h"

namespace {

namespace dio = win32::deviceio;
using Bytes = std::vector<uint8_t>;

Bytes chunk(FuzzSupport::Input& input) {
    const uint16_t length = input.u16();
    Bytes bytes;
    for (uint16_t i = 0; i < length && input.left() > 0; ++i) bytes.push_back(input.byte());
    return bytes;
}

void query(dio::HANDLE h, uint32_t code, Bytes in, size_t outSize) {
    Bytes out(outSize);
    dio::DWORD returned = 0;
    dio::DeviceIoControl(h, code, in.empty() ? nullptr : in.data(), static_cast<dio::DWORD>(in.size()),
                         out.empty() ? nullptr : out.data(), static_cast<dio::DWORD>(out.size()),
                         &returned, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static usbsim::SimBus* bus = [] {
        kwdm::WaitClock::setDivisor(1000);  // the driver's waits take milliseconds
        return new usbsim::SimBus();
    }();
    static usbsim::SimPnpManager* pnp = [] {
        auto* manager = new usbsim::SimPnpManager(*bus);
        if (manager->loadDriver(kordox64::DriverEntry) != kwdm::STATUS_SUCCESS) std::abort();
        return manager;
    }();
    static const size_t poolBase = kwdm::Pool::outstanding();

    FuzzSupport::Input input(data, size);
    const uint8_t flags = input.byte();
    auto device = std::make_shared<usbsim::ScriptedDevice>();
    if (flags & 1) device->setDeviceDescriptor(chunk(input));
    if (flags & 2) device->setConfigurationDescriptor(chunk(input));
    while (input.left() > 0) {
        usbsim::Reply reply;
        reply.status = input.byte() & 1 ? kwdm::USBD_STATUS_STALL_PID : kwdm::USBD_STATUS_SUCCESS;
        reply.data = chunk(input);
        device->queueDescriptorReply(reply);
    }

    const usbsim::SimPnpManager::Plugged plugged = pnp->plug(device);
    if (plugged.id >= 0) {
        if (plugged.startStatus == kwdm::STATUS_SUCCESS) {
            dio::HANDLE h = dio::CreateFileA("\\\\.\\VEXA_KORDO2-0", dio::GENERIC_READ | dio::GENERIC_WRITE,
                                             dio::FILE_SHARE_READ | dio::FILE_SHARE_WRITE, nullptr,
                                             dio::OPEN_EXISTING, dio::FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h != dio::INVALID_HANDLE_VALUE) {
                query(h, kordox64::IOCTL_EZUSB_GET_DEVICE_DESCRIPTOR, {}, 18);
                query(h, kordox64::IOCTL_EZUSB_GET_CONFIGURATION_DESCRIPTOR, {}, 512);
                query(h, kordox64::IOCTL_EZUSB_GET_INTERFACE_INFO, {}, 512);
                query(h, kordox64::IOCTL_EZUSB_GET_STRING_DESCRIPTOR, {1, 0, 0, 0, 0x09, 0x04}, 256);
                query(h, kordox64::IOCTL_EZUSB_SELECT_INTERFACE, {0, 1}, 512);
                dio::CloseHandle(h);
            }
        }
        pnp->surpriseRemove(plugged.id);
        pnp->remove(plugged.id);
    }
    kwdm::PowerManager::drain();
    if (kwdm::Pool::outstanding() != poolBase) {
        std::fprintf(stderr, "Kernel pool blocks left behind after the device was removed\n");
        kwdm::Pool::dump();
        std::abort();
    }
    return 0;
}
