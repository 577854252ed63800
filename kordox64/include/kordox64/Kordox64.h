// Entry point of the programmer's USB driver, and read-only views of a device
// object's state for tests. The kernel layer (or the simulated PnP manager)
// calls DriverEntry once when it loads the driver.
#pragma once

#include "wdm/Kernel.h"

namespace kordox64 {

kwdm::NTSTATUS DriverEntry(kwdm::DRIVER_OBJECT* driver, kwdm::UNICODE_STRING* registryPath);

// Views of the device extension; any thread.
namespace Inspect {
kwdm::DEVICE_POWER_STATE devicePowerState(kwdm::DEVICE_OBJECT* fdo);
kwdm::SYSTEM_POWER_STATE systemPowerState(kwdm::DEVICE_OBJECT* fdo);
kwdm::LONG ioCount(kwdm::DEVICE_OBJECT* fdo);
}  // namespace Inspect

}  // namespace kordox64
