/*
 * This control stalls the request; controlTransfer hands it a copy of the outgoing bytes, or an
 * empty vector for IN or a null buffer.
 */
#include "usbsim/SimUsbDevice.h"

namespace usbsim {

Reply SimUsbDevice::control(const SetupPacket&, const std::vector<uint8_t>&) {
  Reply r;
  r.status = kwdm::USBD_STATUS_STALL_PID;
  return r;
}

Reply SimUsbDevice::controlTransfer(const SetupPacket& setup, uint8_t* buffer, uint32_t length) {
  std::vector<uint8_t> out;
  if (!setup.in() && buffer != nullptr) out.assign(buffer, buffer + length);
  return control(setup, out);
}

}  // namespace usbsim
