// A USB device for driver tests: records every setup packet and bulk transfer
// it sees and answers from a queue of scripted replies; descriptor reads are
// answered from its descriptors unless a descriptor reply is queued. Owned by
// the test (shared with the bus); thread-safe.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "usbsim/SimUsbDevice.h"

namespace usbsim {

class ScriptedDevice : public SimUsbDevice {
 public:
  struct Seen {
    bool control;               // false: bulk transfer
    SetupPacket setup;          // control only
    uint8_t endpoint;           // bulk only
    uint32_t length;            // requested length
    std::vector<uint8_t> data;  // host-to-device bytes
  };

  // A device with one interface: pipe 0 bulk IN (0x81), pipe 1 bulk OUT (0x02).
  ScriptedDevice();

  void setDeviceDescriptor(std::vector<uint8_t> bytes);
  void setConfigurationDescriptor(std::vector<uint8_t> bytes);
  void setStringDescriptor(uint8_t index, std::vector<uint8_t> bytes);
  const std::vector<uint8_t>& configurationDescriptor() const { return configuration_; }

  // Replies for vendor/class requests and bulk transfers, in order.
  void queueReply(Reply reply);
  // Replies for the next standard descriptor reads, in order, before the tables.
  void queueDescriptorReply(Reply reply);
  // Default for requests with no queued reply (starts as success, full length of zeros).
  void setDefaultReply(Reply reply);

  std::vector<Seen> seen() const;
  // Non-descriptor requests only: what the driver's device-control codes caused.
  std::vector<Seen> seenTransfers() const;
  void clearSeen();

  Reply control(const SetupPacket& setup, const std::vector<uint8_t>& dataOut) override;
  Reply bulk(uint8_t endpoint, uint8_t* buffer, uint32_t length) override;

  // Standard descriptor bytes used by the tests.
  static std::vector<uint8_t> standardDeviceDescriptor();
  static std::vector<uint8_t> standardConfiguration();

 private:
  Reply next(std::deque<Reply>& queue, uint32_t length);
  mutable std::mutex lock_;  // guards everything below
  std::vector<uint8_t> device_;
  std::vector<uint8_t> configuration_;
  std::map<uint8_t, std::vector<uint8_t>> strings_;
  std::deque<Reply> replies_;
  std::deque<Reply> descriptorReplies_;
  Reply default_;
  std::vector<Seen> seen_;
};

}  // namespace usbsim
