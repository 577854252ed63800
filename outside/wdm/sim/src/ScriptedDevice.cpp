/*
 * Plays a USB device from scripted answers and logs what it was asked. A request enters through
 * control or bulk, is recorded in seen_, and takes the next queued reply or, when the queue is
 * empty, the default one. Standard descriptor reads have their own queue and fall back to the
 * stored descriptor bytes. lock_ guards all of this state, so one thread can queue replies while
 * another sends requests.
 */
#include "usbsim/ScriptedDevice.h"

#include <algorithm>

namespace usbsim {

std::vector<uint8_t> ScriptedDevice::standardDeviceDescriptor() {
  return {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x01, 0x00, 1, 2, 0, 1};
}

std::vector<uint8_t> ScriptedDevice::standardConfiguration() {
  std::vector<uint8_t> d = {9, 2, 0, 0, 1, 1, 0, 0x80, 50,
                            9, 4, 0, 0, 2, 0xFF, 0, 0, 0,
                            7, 5, 0x81, 2, 0x00, 0x02, 0,   // pipe 0: bulk IN
                            7, 5, 0x02, 2, 0x00, 0x02, 0,   // pipe 1: bulk OUT
                            9, 4, 0, 1, 1, 0xFF, 0, 0, 0,   // alternate setting 1
                            7, 5, 0x83, 3, 0x08, 0x00, 10};
  // The parts add up to 9+9+7+7+9+7 = 48 bytes. Only the low byte of the total length is written,
  // so the descriptor must stay under 256 bytes.
  d[2] = static_cast<uint8_t>(d.size());
  return d;
}

ScriptedDevice::ScriptedDevice() : device_(standardDeviceDescriptor()), configuration_(standardConfiguration()) {
  strings_[0] = {4, 3, 0x09, 0x04};
  strings_[1] = {10, 3, 'K', 0, 'o', 0, 'r', 0, 'd', 0};
}

void ScriptedDevice::setDeviceDescriptor(std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  device_ = std::move(bytes);
}
void ScriptedDevice::setConfigurationDescriptor(std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  configuration_ = std::move(bytes);
}
void ScriptedDevice::setStringDescriptor(uint8_t index, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  strings_[index] = std::move(bytes);
}
void ScriptedDevice::queueReply(Reply reply) {
  std::lock_guard<std::mutex> guard(lock_);
  replies_.push_back(std::move(reply));
}
void ScriptedDevice::queueDescriptorReply(Reply reply) {
  std::lock_guard<std::mutex> guard(lock_);
  descriptorReplies_.push_back(std::move(reply));
}
void ScriptedDevice::setDefaultReply(Reply reply) {
  std::lock_guard<std::mutex> guard(lock_);
  default_ = std::move(reply);
}

std::vector<ScriptedDevice::Seen> ScriptedDevice::seen() const {
  std::lock_guard<std::mutex> guard(lock_);
  return seen_;
}

std::vector<ScriptedDevice::Seen> ScriptedDevice::seenTransfers() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Seen> out;
  for (const Seen& s : seen_)
    if (!(s.control && s.setup.bmRequestType == 0x80 && s.setup.bRequest == 6)) out.push_back(s);
  return out;
}

void ScriptedDevice::clearSeen() {
  std::lock_guard<std::mutex> guard(lock_);
  seen_.clear();
}

// The caller must hold lock_. A queued reply is returned as it stands, even with no data, while an
// empty default is padded with zeros to the requested length so that a plain read comes back full.
Reply ScriptedDevice::next(std::deque<Reply>& queue, uint32_t length) {
  Reply r;
  if (!queue.empty()) {
    r = std::move(queue.front());
    queue.pop_front();
  } else {
    r = default_;
    if (r.data.empty()) r.data.assign(length, 0);
  }
  return r;
}

Reply ScriptedDevice::control(const SetupPacket& setup, const std::vector<uint8_t>& dataOut) {
  std::lock_guard<std::mutex> guard(lock_);
  seen_.push_back(Seen{true, setup, 0, setup.wLength, dataOut});
  if (setup.bmRequestType == 0x80 && setup.bRequest == 6) {  // standard GET_DESCRIPTOR
    // A scripted descriptor reply wins over the stored bytes, whatever descriptor was asked for.
    if (!descriptorReplies_.empty()) {
      Reply r = std::move(descriptorReplies_.front());
      descriptorReplies_.pop_front();
      return r;
    }
    // The stored bytes are returned whole, not cut to wLength; the bus trims them to the transfer
    // buffer. A 9-byte read of the 48-byte configuration thus gets its first 9 bytes.
    Reply r;
    uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
    uint8_t index = static_cast<uint8_t>(setup.wValue & 0xFF);
    if (type == kwdm::USB_DEVICE_DESCRIPTOR_TYPE && index == 0) {
      r.data = device_;
    } else if (type == kwdm::USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0) {
      r.data = configuration_;
    } else if (type == kwdm::USB_STRING_DESCRIPTOR_TYPE && strings_.count(index) != 0) {
      r.data = strings_[index];
    } else {
      r.status = kwdm::USBD_STATUS_STALL_PID;
    }
    return r;
  }
  return next(replies_, setup.in() ? setup.wLength : 0);
}

Reply ScriptedDevice::bulk(uint8_t endpoint, uint8_t* buffer, uint32_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint8_t> dataOut;
  // Only OUT data is logged; for IN the buffer holds nothing from the host yet.
  if (!(endpoint & 0x80) && buffer != nullptr) dataOut.assign(buffer, buffer + length);
  seen_.push_back(Seen{false, SetupPacket{}, endpoint, length, std::move(dataOut)});
  return next(replies_, (endpoint & 0x80) ? length : 0);
}

}  // namespace usbsim
