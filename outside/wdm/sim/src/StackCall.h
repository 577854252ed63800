// The simulated managers' one way to send a request down a device stack: a new IRP to the
// top of the stack above a PDO, filled by the caller, waited for, and freed.
#pragma once
#include <functional>

#include "wdm/Io.h"

namespace usbsim {

// Sends major/minor (with fill setting the rest of the first stack location) to the top of
// pdo's stack and waits for its completion. Power IRPs go through PoCallDriver.
kwdm::NTSTATUS callStackAndWait(kwdm::DEVICE_OBJECT* pdo, kwdm::UCHAR major, kwdm::UCHAR minor,
                                const std::function<void(kwdm::IO_STACK_LOCATION*)>& fill);

}  // namespace usbsim
