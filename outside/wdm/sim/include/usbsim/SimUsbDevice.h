// What a simulated USB device answers on the simulated bus: control transfers
// (setup packet and data stage, descriptor reads included) and bulk or
// interrupt transfers. Implementations are called on the thread that submits
// the request block and must be thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "wdm/Usb.h"

namespace usbsim {

struct SetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
  bool in() const { return (bmRequestType & 0x80) != 0; }
  std::array<uint8_t, 8> bytes() const {
    return {bmRequestType, bRequest, uint8_t(wValue & 0xFF), uint8_t(wValue >> 8),
            uint8_t(wIndex & 0xFF), uint8_t(wIndex >> 8), uint8_t(wLength & 0xFF), uint8_t(wLength >> 8)};
  }
};

// When the bus completes a request block.
enum class Completion {
  Now,    // inside the submit call
  Later,  // on the bus worker, after delayMs
  Never   // only when cancelled, aborted or the device goes away
};

struct Reply {
  kwdm::USBD_STATUS status = kwdm::USBD_STATUS_SUCCESS;
  std::vector<uint8_t> data;  // device-to-host: the bytes sent back (cut to the requested length)
  long accepted = -1;         // host-to-device: bytes taken, -1 for all
  Completion completion = Completion::Now;
  int delayMs = 0;
  long placed = -1;  // device-to-host: bytes the device wrote into the transfer buffer itself
                     // (-1: the bytes are in data)
};

class SimUsbDevice {
 public:
  virtual ~SimUsbDevice() = default;
  // dataOut holds the data stage of a host-to-device request, empty otherwise.
  virtual Reply control(const SetupPacket& setup, const std::vector<uint8_t>& dataOut) = 0;
  // endpoint is the address (bit 7 set for IN); length is the requested length. buffer is
  // the transfer's own buffer (null when length is 0), valid during the call: OUT, the
  // host's bytes; IN, the place the device may fill itself (Reply::placed) instead of
  // answering data.
  virtual Reply bulk(uint8_t endpoint, uint8_t* buffer, uint32_t length) = 0;
};

}  // namespace usbsim
