// The seventeen control codes through the user-mode bridge: what the device
// sees, what the caller gets back, and every error status.
#include <thread>

#include "DriverFixture.h"

using namespace kordotest;
using namespace kwdm;
namespace k = kordox64;

namespace {

// Checks each control request from three sides: the IoResult the caller gets, the setup packets
// and data the scripted device recorded, and the counters of the simulated bus, pool and memory. A
// test usually scripts a reply or a bus status first, issues ioctl on the open handle h_, and then
// compares the record, because a reply has to be queued before the transfer that consumes it. The
// fixture clears the device's record after the start, so transfer counts begin at zero. Tests with
// a held read run it on a second thread and end it through an abort. The last groups cover the
// bridge's own handle checks and devices with other pipes.
Bytes vendorBlock(uint8_t direction, uint8_t type, uint8_t recipient, uint8_t request, uint16_t value,
                  uint16_t index) {
  Bytes b(k::VendorOrClassRequestBlock::kSize);
  k::VendorOrClassRequestBlock{direction, type, recipient, request, value, index}.encode(b.data());
  return b;
}

// Keeps bytes() in a local so that begin and end belong to the same object. The result is in wire
// order, low byte first, so a length of 4 compares as 04 00.
Bytes setupOf(const usbsim::ScriptedDevice::Seen& s) {
  auto a = s.setup.bytes();
  return Bytes(a.begin(), a.end());
}

// Leaves completion and delay at the defaults of Reply; tests that need Later or Never set them on
// the returned value before queueing it.
usbsim::Reply replyWith(Bytes data, USBD_STATUS status = USBD_STATUS_SUCCESS) {
  usbsim::Reply r;
  r.data = std::move(data);
  r.status = status;
  return r;
}

using DeviceControl = OpenDeviceTest;

TEST_F(DeviceControl, VendorInRequestReturnsTheDevicesReply) {
  device_->queueReply(replyWith({0x11, 0x22, 0x33, 0x44}));
  Bytes out(4);
  // The block is spelled out in raw bytes instead of going through vendorBlock, so the layout
  // itself is tested: byte 0 is the direction, byte 1 the type and byte 4 the request.
  IoResult r = ioctl(h_, k::IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST, {0x01, 0x02, 0, 0, 0x03, 0, 0, 0, 0, 0}, out);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 4u);
  EXPECT_EQ(out, (Bytes{0x11, 0x22, 0x33, 0x44}));
  auto seen = device_->seenTransfers();
  ASSERT_EQ(seen.size(), 1u);
  // 0xC0 is direction IN (0x80) with type 2 shifted left by five (0x40) and recipient 0. The final
  // 04 00 is the length, taken from the caller's four-byte buffer, since the block carries no
  // length.
  EXPECT_EQ(setupOf(seen[0]), (Bytes{0xC0, 0x03, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00}));
  // The output buffer was locked for reading only: the driver wrote through its own lock.
  EXPECT_EQ(Memory::writesThroughReadLock(), 0);
}

TEST_F(DeviceControl, VendorOutRequestSendsTheDataStage) {
  Bytes data = {0x78, 0x56, 0x34, 0x12};
  // Direction 0 turns the caller's output buffer into the source of the data stage. Value and
  // index sit at bytes 6 and 8, low byte first, and come out as 04 00 and 01 00 in the setup
  // packet.
  IoResult r = ioctl(h_, k::IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST, {0x00, 0x02, 0, 0, 0x0D, 0, 0x04, 0, 0x01, 0}, data);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 4u);
  auto seen = device_->seenTransfers();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(setupOf(seen[0]), (Bytes{0x40, 0x0D, 0x04, 0x00, 0x01, 0x00, 0x04, 0x00}));
  EXPECT_EQ(seen[0].data, data);
}

// The rows fit a key of type * 4 OR recipient, accepted from 4 to 11. Type 1 with recipient 4
// gives 4 | 4 = 4, the same as class and device, where adding would give 8 and a vendor request.
// Type 0x41 gives 0x104, which must be refused rather than cut down to 4.
TEST_F(DeviceControl, RequestTypeAndRecipientChooseTheFunction) {
  struct Case {
    uint8_t type, recipient;
    bool accepted;
    uint8_t bmRequestType;  // with direction IN
  } cases[] = {
      {1, 0, true, 0xA0},  {1, 1, true, 0xA1},  {1, 2, true, 0xA2},  {1, 3, true, 0xA3},
      {2, 0, true, 0xC0},  {2, 1, true, 0xC1},  {2, 2, true, 0xC2},  {2, 3, true, 0xC3},
      {1, 4, true, 0xA0},  // key 4: class, device
      {0, 5, true, 0xA1},  // key 5
      {0, 0, false, 0},    {0, 3, false, 0},    {3, 0, false, 0},    {3, 3, false, 0},
      {2, 4, false, 0},    // key 12
      {0x41, 0, false, 0},  // would wrap onto key 4 in 8 bits
      {0, 0xFF, false, 0},
  };
  for (const Case& c : cases) {
    // Clears the record for each row, so that the count of one below belongs to this row alone.
    device_->clearSeen();
    Bytes out(2);
    IoResult r = ioctl(h_, k::IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST, vendorBlock(1, c.type, c.recipient, 7, 0, 0), out);
    EXPECT_EQ(r.ok, c.accepted) << int(c.type) << "/" << int(c.recipient);
    auto seen = device_->seenTransfers();
    if (c.accepted) {
      // Stops the test here if nothing was recorded, because the next line indexes the first
      // entry.
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].setup.bmRequestType, c.bmRequestType);
    } else {
      EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
      EXPECT_TRUE(seen.empty());
    }
  }
}

TEST_F(DeviceControl, VendorBlockOfWrongSizeIsRefusedUntouched) {
  for (size_t size : {0u, 9u, 11u}) {
    Bytes block(size, 0);
    // Sets the vendor type, so that the size is the reason for the refusal; type 0 with recipient
    // 0 would be refused even in a block of ten bytes.
    if (size > 2) block[1] = 2;
    Bytes out(4);
    EXPECT_EQ(ioctl(h_, k::IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST, block, out).status, STATUS_INVALID_PARAMETER);
  }
  EXPECT_TRUE(device_->seenTransfers().empty());
}

TEST_F(DeviceControl, DeviceDataIsNeverWrittenIntoAReadOnlyBuffer) {
  Bytes out(4, 0xEE);
  Memory::registerReadOnly(out.data(), out.size());
  IoResult vendor = ioctl(h_, k::IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST, vendorBlock(1, 2, 0, 3, 0, 0), out);
  // The code says write, but the pipe decides the direction: on the bulk IN pipe the device would
  // fill the buffer, so the read-only check has to apply here too.
  IoResult bulk = ioctl(h_, k::IOCTL_EZUSB_BULK_WRITE, pipeInput(k::kPipeBulkIn), out);  // an IN pipe fills it
  // The registration is lifted before the checks, and the two results are kept in locals until
  // then.
  Memory::unregisterReadOnly(out.data());
  EXPECT_EQ(vendor.status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(bulk.status, STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(device_->seenTransfers().empty());
  // The 0xEE fill makes a stray write visible, even one made before the request was refused.
  EXPECT_EQ(out, Bytes(4, 0xEE));
  // Sending from a read-only buffer is fine.
  Memory::registerReadOnly(out.data(), out.size());
  EXPECT_TRUE(ioctl(h_, k::IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST, vendorBlock(0, 2, 0, 3, 0, 0), out).ok);
  Memory::unregisterReadOnly(out.data());
}

TEST_F(DeviceControl, BulkDirectionFollowsThePipe) {
  // Three bytes answer an eight-byte read, so the returned count has to come from the transfer and
  // not from the buffer size.
  device_->queueReply(replyWith({1, 2, 3}));
  Bytes in(8);
  IoResult read = ioctl(h_, k::IOCTL_EZUSB_BULK_READ, pipeInput(k::kPipeBulkIn), in);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.bytes, 3u);  // short transfers are allowed
  EXPECT_EQ(Bytes(in.begin(), in.begin() + 3), (Bytes{1, 2, 3}));
  Bytes data = {9, 8, 7, 6, 5};
  IoResult write = ioctl(h_, k::IOCTL_EZUSB_BULK_WRITE, pipeInput(k::kPipeBulkOut), data);
  ASSERT_TRUE(write.ok);
  EXPECT_EQ(write.bytes, 5u);
  // A "read" on the OUT pipe sends the buffer.
  IoResult readOut = ioctl(h_, k::IOCTL_EZUSB_BULK_READ, pipeInput(k::kPipeBulkOut), data);
  ASSERT_TRUE(readOut.ok);
  auto seen = device_->seenTransfers();
  ASSERT_EQ(seen.size(), 3u);
  // Bit 7 of an endpoint address marks IN, so 0x81 is the bulk IN pipe and 0x02 the bulk OUT pipe.
  // The third entry shows 0x02 although it was requested with the read code.
  EXPECT_EQ(seen[0].endpoint, 0x81);
  EXPECT_EQ(seen[1].endpoint, 0x02);
  EXPECT_EQ(seen[1].data, data);
  EXPECT_EQ(seen[2].endpoint, 0x02);
  EXPECT_EQ(Memory::writesThroughReadLock(), 0);
}

// The standard device has two pipes, so index 1 is the last valid one and 2 is the first refused.
// The length limit is 65535 inclusive, the same figure the interface record reports as
// MaximumTransferSize. The pipe number needs four input bytes; three are refused.
TEST_F(DeviceControl, BulkLimits) {
  struct Case {
    const char* what;
    Bytes input;
    size_t length;
    int32_t status;
  } cases[] = {
      {"last pipe index", pipeInput(1), 16, STATUS_SUCCESS},
      {"index equal to the pipe count", pipeInput(2), 16, STATUS_INVALID_PARAMETER},
      {"largest length", pipeInput(1), 65535, STATUS_SUCCESS},
      {"one byte too long", pipeInput(1), 65536, STATUS_INVALID_PARAMETER},
      {"short input", Bytes{1, 0, 0}, 16, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    Bytes data(c.length, 0x5A);
    IoResult r = ioctl(h_, k::IOCTL_EZUSB_BULK_WRITE, c.input, data);
    // ioctl reports status 0 for a successful call, which lets the success rows and the failure
    // rows share one comparison.
    EXPECT_EQ(r.status, c.status) << c.what;
  }
}

TEST_F(DeviceControl, LastErrorKeepsTheLastFailingBusStatus) {
  EXPECT_EQ(readU32(h_, k::IOCTL_EZUSB_GET_LAST_ERROR), 0u);
  device_->queueReply(replyWith({}, USBD_STATUS_STALL_PID));
  Bytes in(8);
  IoResult stalled = ioctl(h_, k::IOCTL_EZUSB_BULK_READ, pipeInput(0), in);
  EXPECT_FALSE(stalled.ok);
  EXPECT_EQ(stalled.status, STATUS_UNSUCCESSFUL);
  // The caller sees the general STATUS_UNSUCCESSFUL; the precise bus status is available only
  // through this second request.
  EXPECT_EQ(readU32(h_, k::IOCTL_EZUSB_GET_LAST_ERROR), static_cast<uint32_t>(USBD_STATUS_STALL_PID));
  // The halted pipe answers again after a reset.
  EXPECT_FALSE(ioctl(h_, k::IOCTL_EZUSB_BULK_READ, pipeInput(0), in).ok);
  // The read before this one failed without a newly scripted stall, so the halt persists on the
  // pipe until the reset clears it.
  EXPECT_TRUE(ioctl(h_, k::IOCTL_EZUSB_RESET_PIPE, pipeInput(0)).ok);
  EXPECT_TRUE(ioctl(h_, k::IOCTL_EZUSB_BULK_READ, pipeInput(0), in).ok);
  // The value is sticky: neither the reset nor the successful read sets it back to zero.
  EXPECT_EQ(readU32(h_, k::IOCTL_EZUSB_GET_LAST_ERROR), static_cast<uint32_t>(USBD_STATUS_STALL_PID));
}

TEST_F(DeviceControl, OwnValues) {
  Bytes version(6);
  IoResult r = ioctl(h_, k::IOCTL_EZUSB_GET_DRIVER_VERSION, {}, version);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 6u);
  EXPECT_EQ(version, (Bytes{0x07, 0x00, 0x00, 0x00, 0x01, 0x00}));
  Bytes four(4);
  // A buffer that is too small for a value gives STATUS_UNSUCCESSFUL here, unlike malformed input,
  // which gives STATUS_INVALID_PARAMETER.
  EXPECT_EQ(ioctl(h_, k::IOCTL_EZUSB_GET_DRIVER_VERSION, {}, four).status, STATUS_UNSUCCESSFUL);
  Bytes three(3);
  // Each of these answers is one 32-bit value, so three bytes are one too few and no partial value
  // is accepted as success.
  for (uint32_t code : {k::IOCTL_EZUSB_GET_LAST_ERROR, k::IOCTL_EZUSB_GET_HANDLE_COUNT, k::IOCTL_EZUSB_GET_PNP_STATE})
    EXPECT_EQ(ioctl(h_, code, {}, three).status, STATUS_UNSUCCESSFUL);
  IoResult nop = ioctl(h_, k::IOCTL_EZUSB_NOP);
  EXPECT_TRUE(nop.ok);
  EXPECT_EQ(nop.bytes, 0u);
  // A function number outside the known codes is refused with STATUS_INVALID_PARAMETER and, as the
  // check below shows, causes no transfer.
  EXPECT_EQ(ioctl(h_, k::KordoCtlCode(0x812, k::kMethodBuffered)).status, STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(device_->seenTransfers().empty());
}

TEST_F(DeviceControl, Descriptors) {
  Bytes device(18);
  IoResult r = ioctl(h_, k::IOCTL_EZUSB_GET_DEVICE_DESCRIPTOR, {}, device);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 18u);
  EXPECT_EQ(device, usbsim::ScriptedDevice::standardDeviceDescriptor());
  // One byte less than the 18-byte descriptor is refused; the device descriptor is not truncated
  // to fit.
  Bytes short17(17);
  EXPECT_EQ(ioctl(h_, k::IOCTL_EZUSB_GET_DEVICE_DESCRIPTOR, {}, short17).status, STATUS_UNSUCCESSFUL);

  // Unlike the device descriptor, the configuration may be read in part. Nine bytes hold just its
  // header, which carries the total length a caller needs for a second, full read.
  Bytes config(9);
  r = ioctl(h_, k::IOCTL_EZUSB_GET_CONFIGURATION_DESCRIPTOR, {}, config);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 9u);
  EXPECT_EQ(config[1], USB_CONFIGURATION_DESCRIPTOR_TYPE);
  Bytes whole(512);
  r = ioctl(h_, k::IOCTL_EZUSB_GET_CONFIGURATION_DESCRIPTOR, {}, whole);
  // With 512 bytes offered, the count is the real length of the configuration and not the size of
  // the buffer.
  EXPECT_EQ(r.bytes, device_->configurationDescriptor().size());

  Bytes text(255);
  // The input is the string index followed by the language, both 16 bits and low byte first: index
  // 1 and language 0x0409.
  r = ioctl(h_, k::IOCTL_EZUSB_GET_STRING_DESCRIPTOR, {0x01, 0x00, 0x09, 0x04}, text);
  ASSERT_TRUE(r.ok);
  // The length byte 10 is two header bytes plus four UTF-16 characters of two bytes each.
  EXPECT_EQ(Bytes(text.begin(), text.begin() + r.bytes), (Bytes{10, 3, 'K', 0, 'o', 0, 'r', 0, 'd', 0}));
  auto seen = device_->seen();
  // The value field 01 03 is 0x0301, descriptor type 3 with index 1. The length 0xFF is the
  // caller's 255-byte buffer.
  EXPECT_EQ(setupOf(seen.back()), (Bytes{0x80, 0x06, 0x01, 0x03, 0x09, 0x04, 0xFF, 0x00}));
  Bytes none;
  // An empty output buffer and a three-byte input are both parameter errors, whereas a string the
  // device does not have is a failed read.
  EXPECT_EQ(ioctl(h_, k::IOCTL_EZUSB_GET_STRING_DESCRIPTOR, {0x01, 0x00, 0x09, 0x04}, none).status,
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ioctl(h_, k::IOCTL_EZUSB_GET_STRING_DESCRIPTOR, {0x01, 0x00, 0x09}, text).status,
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ioctl(h_, k::IOCTL_EZUSB_GET_STRING_DESCRIPTOR, {0x07, 0x00, 0x09, 0x04}, text).status,
            STATUS_UNSUCCESSFUL);  // no such string: nothing read

  // A failed device descriptor read answers success with no bytes.
  usbsim::Reply stall;
  stall.status = USBD_STATUS_STALL_PID;
  device_->queueDescriptorReply(stall);
  r = ioctl(h_, k::IOCTL_EZUSB_GET_DEVICE_DESCRIPTOR, {}, device);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 0u);
}

TEST_F(DeviceControl, SelectInterfaceReportsItsRealOutcome) {
  Bytes info(256);
  // Alternate setting 1 of interface 0 has one interrupt pipe.
  EXPECT_TRUE(ioctl(h_, k::IOCTL_EZUSB_SELECT_INTERFACE, {0, 1}).ok);
  ASSERT_TRUE(ioctl(h_, k::IOCTL_EZUSB_GET_INTERFACE_INFO, {}, info).ok);
  // Points into the storage of info. The later query reuses the same vector without resizing it,
  // so record then shows the fresh answer; a resize in between could leave it dangling.
  auto* record = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(info.data());
  EXPECT_EQ(record->AlternateSetting, 1);
  ASSERT_EQ(record->NumberOfPipes, 1u);
  EXPECT_EQ(record->Pipes[0].EndpointAddress, 0x83);
  EXPECT_EQ(record->Pipes[0].MaximumTransferSize, 65535u);

  // Absent setting, then a failed descriptor read: refused, and the record stays.
  EXPECT_EQ(ioctl(h_, k::IOCTL_EZUSB_SELECT_INTERFACE, {0, 5}).status, STATUS_INVALID_PARAMETER);
  usbsim::Reply stall;
  stall.status = USBD_STATUS_STALL_PID;
  device_->queueDescriptorReply(stall);
  EXPECT_EQ(ioctl(h_, k::IOCTL_EZUSB_SELECT_INTERFACE, {0, 0}).status, STATUS_UNSUCCESSFUL);
  usbsim::Reply liar;
  liar.data = device_->configurationDescriptor();
  // Byte 2 is the low byte of the total length, so the claim and the number of bytes received no
  // longer agree.
  liar.data[2] = 0xFF;  // claims 255 bytes, sends fewer
  device_->queueDescriptorReply(liar);
  EXPECT_EQ(ioctl(h_, k::IOCTL_EZUSB_SELECT_INTERFACE, {0, 0}).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ioctl(h_, k::IOCTL_EZUSB_SELECT_INTERFACE, {0}).status, STATUS_INVALID_PARAMETER);
  ASSERT_TRUE(ioctl(h_, k::IOCTL_EZUSB_GET_INTERFACE_INFO, {}, info).ok);
  // Still 1 after four refused selections: a failed attempt must not replace the active record.
  EXPECT_EQ(record->AlternateSetting, 1);

  // Back to the programmer's pipes.
  EXPECT_TRUE(ioctl(h_, k::IOCTL_EZUSB_SELECT_INTERFACE, {0, 0}).ok);
  Bytes data(4);
  // Bulk OUT is pipe index 1, which setting 1 with its single pipe does not have, so this write
  // succeeds only if the pipes of setting 0 are back.
  EXPECT_TRUE(ioctl(h_, k::IOCTL_EZUSB_BULK_WRITE, pipeInput(k::kPipeBulkOut), data).ok);
}

TEST_F(DeviceControl, SelectInterfaceFollowsALargeConfiguration) {
  Bytes config = usbsim::ScriptedDevice::standardConfiguration();
  Bytes filler = {2, 0x24};  // class-specific descriptors pad it past 265 bytes
  // Keeps the 9-byte configuration header and the first 9-byte interface descriptor ahead of the
  // filler, so that the endpoint descriptors move behind it.
  Bytes big(config.begin(), config.begin() + 18);
  // Adds 130 * 2 = 260 bytes. With the first 18 that makes 278, so the tail starts beyond the
  // first 265 bytes.
  for (int i = 0; i < 130; ++i) big.insert(big.end(), filler.begin(), filler.end());
  big.insert(big.end(), config.begin() + 18, config.end());
  // The total length must be rewritten in both bytes, because it now exceeds 255 and a reader goes
  // by this field to fetch the whole configuration.
  big[2] = static_cast<uint8_t>(big.size() & 0xFF);
  big[3] = static_cast<uint8_t>(big.size() >> 8);
  device_->setConfigurationDescriptor(big);
  EXPECT_TRUE(ioctl(h_, k::IOCTL_EZUSB_SELECT_INTERFACE, {0, 1}).ok);
}

TEST_F(DeviceControl, PortResetAndCycleReportTheBusOutcome) {
  EXPECT_TRUE(ioctl(h_, k::IOCTL_EZUSB_RESET_PORT).ok);
  EXPECT_TRUE(ioctl(h_, k::IOCTL_EZUSB_CYCLE_PORT).ok);
  // Counted before further port requests are made below, which would raise the numbers.
  EXPECT_EQ(bus_->portRequests(IOCTL_INTERNAL_USB_RESET_PORT), 1);
  EXPECT_EQ(bus_->portRequests(IOCTL_INTERNAL_USB_CYCLE_PORT), 1);
  // Now and Later cover both ways a lower driver can finish a request, at once or after the call
  // has returned pending. The final status must reach the caller either way.
  bus_->setPortScript(IOCTL_INTERNAL_USB_RESET_PORT, {STATUS_UNSUCCESSFUL, usbsim::Completion::Now});
  EXPECT_EQ(ioctl(h_, k::IOCTL_EZUSB_RESET_PORT).status, STATUS_UNSUCCESSFUL);
  bus_->setPortScript(IOCTL_INTERNAL_USB_CYCLE_PORT, {STATUS_DEVICE_NOT_CONNECTED, usbsim::Completion::Later});
  EXPECT_EQ(ioctl(h_, k::IOCTL_EZUSB_CYCLE_PORT).status, STATUS_DEVICE_NOT_CONNECTED);
  bus_->setPortScript(IOCTL_INTERNAL_USB_RESET_PORT, {STATUS_SUCCESS, usbsim::Completion::Later});
  EXPECT_TRUE(ioctl(h_, k::IOCTL_EZUSB_RESET_PORT).ok);
}

TEST_F(DeviceControl, AbortPipeCancelsAPendingTransferAndReportsItsOwnStatus) {
  // Declared before the reader, so it is destroyed after it. The reader's destructor joins the
  // thread that writes into this result, even when an ASSERT returns early.
  IoResult read{};
  HeldRead reader = startHeldBulkRead(*device_, h_, read);
  ASSERT_TRUE(reader.pending()) << "the held read never reached the bus";
  EXPECT_TRUE(ioctl(h_, k::IOCTL_EZUSB_ABORT_PIPE, pipeInput(0)).ok);
  // Checked before the join: the read must be out of the bus when the abort returns, not at some
  // later time.
  EXPECT_EQ(bus_->pendingUrbs(), 0u) << "the abort left the read in the bus";
  EXPECT_EQ(bus_->cancelledUrbs(), 1);
  // The join must come before read is looked at, because the other thread writes it.
  reader.join();
  EXPECT_EQ(read.status, STATUS_CANCELLED);
  EXPECT_EQ(readU32(h_, k::IOCTL_EZUSB_GET_LAST_ERROR), static_cast<uint32_t>(USBD_STATUS_CANCELED));
  EXPECT_EQ(ioctl(h_, k::IOCTL_EZUSB_ABORT_PIPE, pipeInput(2)).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ioctl(h_, k::IOCTL_EZUSB_ABORT_PIPE, Bytes{0, 0}).status, STATUS_INVALID_PARAMETER);
  // Once the device is gone the bus fails the abort, and the caller hears it.
  pnp_->surpriseRemove(id_);
  EXPECT_EQ(ioctl(h_, k::IOCTL_EZUSB_ABORT_PIPE, pipeInput(0)).status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(ioctl(h_, k::IOCTL_EZUSB_RESET_PIPE, pipeInput(0)).status, STATUS_DEVICE_NOT_CONNECTED);
}

TEST_F(DeviceControl, UnansweredTransferIsCancelledAfterTheWait) {
  usbsim::Reply silent;
  // Never leaves the ending to the driver's own time limit, which the fixture's divisor of 1000
  // shortens from 5 s to 5 ms.
  silent.completion = usbsim::Completion::Never;
  device_->queueReply(silent);
  Bytes in(16);
  IoResult r = ioctl(h_, k::IOCTL_EZUSB_BULK_READ, pipeInput(0), in);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, STATUS_CANCELLED);
  EXPECT_EQ(bus_->cancelledUrbs(), 1);
  EXPECT_EQ(bus_->pendingUrbs(), 0u);
  EXPECT_EQ(readU32(h_, k::IOCTL_EZUSB_GET_LAST_ERROR), static_cast<uint32_t>(USBD_STATUS_CANCELED));
}

TEST_F(DeviceControl, LaterCompletionIsWaitedFor) {
  usbsim::Reply later = replyWith({4, 3, 2, 1});
  later.completion = usbsim::Completion::Later;
  later.delayMs = 20;
  device_->queueReply(later);
  // Needed because of the 20 ms delay: under the fixture's divisor the wait would end after 5 ms
  // and the read would be cancelled instead of answered.
  kwdm::WaitClock::setDivisor(1);
  Bytes in(4);
  IoResult r = ioctl(h_, k::IOCTL_EZUSB_BULK_READ, pipeInput(0), in);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(in, (Bytes{4, 3, 2, 1}));
}

TEST_F(DeviceControl, StoppedDeviceHasNoPipes) {
  // A stop follows a successful query for it, the order the PnP manager keeps.
  ASSERT_EQ(pnp_->queryStop(id_), STATUS_SUCCESS);
  ASSERT_EQ(pnp_->stop(id_), STATUS_SUCCESS);
  Bytes in(8);
  EXPECT_EQ(ioctl(h_, k::IOCTL_EZUSB_BULK_READ, pipeInput(0), in).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ioctl(h_, k::IOCTL_EZUSB_RESET_PIPE, pipeInput(0)).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ioctl(h_, k::IOCTL_EZUSB_ABORT_PIPE, pipeInput(0)).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ioctl(h_, k::IOCTL_EZUSB_SELECT_INTERFACE, {0, 1}).status, STATUS_UNSUCCESSFUL);
  Bytes info(256);
  IoResult r = ioctl(h_, k::IOCTL_EZUSB_GET_INTERFACE_INFO, {}, info);
  // A stopped device has no interface record, and this request reports that as success with zero
  // bytes, not as an error.
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 0u);
  Bytes device(18);
  r = ioctl(h_, k::IOCTL_EZUSB_GET_DEVICE_DESCRIPTOR, {}, device);  // reaches the device regardless
  EXPECT_EQ(r.bytes, 18u);
  // Started again, the device works.
  ASSERT_EQ(pnp_->start(id_), STATUS_SUCCESS);
  EXPECT_TRUE(ioctl(h_, k::IOCTL_EZUSB_BULK_READ, pipeInput(0), in).ok);
}

// Each row fails one allocation, picked by its pool tag after skip earlier ones with the same tag
// have passed; a skip of 1 therefore aims at the second. The expected status depends on the block:
// the vendor and bulk request blocks give STATUS_NO_MEMORY, the others
// STATUS_INSUFFICIENT_RESOURCES.
TEST_F(DeviceControl, AllocationFailuresGiveTheirStatus) {
  Bytes out(4);
  struct Case {
    const char* what;
    ULONG tag;
    int skip;
    uint32_t code;
    Bytes input;
    int32_t status;
  } cases[] = {
      {"vendor request block", PoolTag('K', 'o', 'x', '6'), 0, k::IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST,
       vendorBlock(0, 2, 0, 1, 0, 0), STATUS_NO_MEMORY},
      {"bulk request block", PoolTag('K', 'o', 'x', '6'), 0, k::IOCTL_EZUSB_BULK_WRITE, pipeInput(1),
       STATUS_NO_MEMORY},
      {"pipe request block", PoolTag('K', 'o', 'x', '6'), 0, k::IOCTL_EZUSB_RESET_PIPE, pipeInput(1),
       STATUS_INSUFFICIENT_RESOURCES},
      {"IRP for the bus", PoolTag('I', 'r', 'p', ' '), 1, k::IOCTL_EZUSB_RESET_PIPE, pipeInput(1),
       STATUS_INSUFFICIENT_RESOURCES},
      {"IRP for the port", PoolTag('I', 'r', 'p', ' '), 1, k::IOCTL_EZUSB_RESET_PORT, {},
       STATUS_INSUFFICIENT_RESOURCES},
      {"own lock of the output", PoolTag('M', 'd', 'l', ' '), 1, k::IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST,
       vendorBlock(1, 2, 0, 1, 0, 0), STATUS_INSUFFICIENT_RESOURCES},
  };
  for (const Case& c : cases) {
    Pool::failAllocation(c.tag, c.skip);
    IoResult r = ioctl(h_, c.code, c.input, out);
    // Confirms that the planned failure really happened and disarms it, so that it cannot strike
    // in the next row.
    EXPECT_TRUE(Pool::clearFault()) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
  }
  EXPECT_TRUE(device_->seenTransfers().empty());
}

TEST_F(DeviceControl, ParallelRequestsEachGetTheirOwnAnswer) {
  usbsim::Reply later = replyWith(Bytes(32, 0xAB));
  later.completion = usbsim::Completion::Later;
  later.delayMs = 5;
  // A default reply serves any number of transfers in any order, which two competing threads need;
  // a queue would tie the answers to arrival order.
  device_->setDefaultReply(later);
  // The replies take 5 ms, as long as the whole shortened wait, so the clock has to run at its
  // normal rate.
  kwdm::WaitClock::setDivisor(1);
  // Each thread gets its own counter and its own buffers and shares just the handle. The plain int
  // is enough because it is read after both joins.
  auto worker = [this](uint32_t code, Bytes input, size_t length, int* okCount) {
    for (int i = 0; i < 50; ++i) {
      Bytes out(length);
      if (ioctl(h_, code, input, out).ok) ++*okCount;
    }
  };
  int reads = 0, vendors = 0;
  std::thread a(worker, k::IOCTL_EZUSB_BULK_READ, pipeInput(0), 32, &reads);
  std::thread b(worker, k::IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST, vendorBlock(1, 2, 0, 3, 0, 0), 4, &vendors);
  a.join();
  b.join();
  EXPECT_EQ(reads, 50);
  EXPECT_EQ(vendors, 50);
}

TEST_F(DeviceControl, RequestsAfterSurpriseRemovalStillAnswer) {
  ASSERT_EQ(pnp_->surpriseRemove(id_), STATUS_SUCCESS);
  EXPECT_EQ(readU32(h_, k::IOCTL_EZUSB_GET_PNP_STATE), k::PnpSurpriseRemoved);
  Bytes in(8);
  EXPECT_EQ(ioctl(h_, k::IOCTL_EZUSB_BULK_READ, pipeInput(0), in).status, STATUS_DEVICE_NOT_CONNECTED);
  // Uses the fixture's close, which also takes the handle off the list, so that TearDown does not
  // close it a second time.
  close(h_);
  EXPECT_EQ(pnp_->remove(id_), STATUS_SUCCESS);
}

}  // namespace

namespace {

TEST_F(DeviceControl, BridgeRefusesBadNamesAndHandles) {
  // The names are empty, the bare prefix, a wrong prefix, a link number without a device, and a
  // link name without the prefix.
  for (const char* name : {"", "\\\\.\\", "C:\\VEXA_KORDO2-0", "\\\\.\\VEXA_KORDO2-9", "VEXA_KORDO2-0"}) {
    EXPECT_EQ(dio::CreateFileA(name, 0, 0, nullptr, dio::OPEN_EXISTING, 0, nullptr), dio::INVALID_HANDLE_VALUE)
        << name;
    EXPECT_EQ(dio::GetLastError(), dio::ERROR_FILE_NOT_FOUND) << name;
  }
  EXPECT_EQ(dio::CreateFileA(nullptr, 0, 0, nullptr, dio::OPEN_EXISTING, 0, nullptr), dio::INVALID_HANDLE_VALUE);
  // Opened with openLink and not with open, because the test closes it itself and checks what
  // happens to a closed handle.
  dio::HANDLE other = openLink(0);
  ASSERT_NE(other, dio::INVALID_HANDLE_VALUE);
  EXPECT_TRUE(dio::CloseHandle(other));
  EXPECT_FALSE(dio::CloseHandle(other));
  EXPECT_EQ(dio::GetLastError(), dio::ERROR_INVALID_HANDLE);
  // Starts at 7, so that the zero checked below proves the failing call wrote the count.
  dio::DWORD returned = 7;
  EXPECT_FALSE(dio::DeviceIoControl(other, k::IOCTL_EZUSB_NOP, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(dio::GetLastError(), dio::ERROR_INVALID_HANDLE);
  EXPECT_EQ(returned, 0u);
  // A buffer length without a buffer never reaches the driver.
  EXPECT_FALSE(dio::DeviceIoControl(h_, k::IOCTL_EZUSB_GET_HANDLE_COUNT, nullptr, 0, nullptr, 4, &returned, nullptr));
  EXPECT_EQ(dio::GetLastError(), dio::ERROR_NOACCESS);
}

TEST_F(DeviceControl, ClosedHandleNeverReachesALaterOpenAndACallKeepsItsFileUntilItEnds) {
  const ULONG fileTag = PoolTag('F', 'i', 'l', 'e');
  // The baseline already includes the file object behind h_, so later counts are compared with
  // this number and not with zero.
  const size_t files = Pool::outstanding(fileTag);
  dio::HANDLE first = openLink(0);
  ASSERT_NE(first, dio::INVALID_HANDLE_VALUE);
  ASSERT_TRUE(dio::CloseHandle(first));
  dio::HANDLE second = openLink(0);  // may take the closed one's place
  ASSERT_NE(second, dio::INVALID_HANDLE_VALUE);
  // The closed value must not come back for the new open, or an old copy of it would reach someone
  // else's file.
  EXPECT_NE(second, first);
  EXPECT_FALSE(ioctl(first, k::IOCTL_EZUSB_NOP).ok);
  EXPECT_EQ(dio::GetLastError(), dio::ERROR_INVALID_HANDLE);
  EXPECT_FALSE(dio::CloseHandle(first));
  EXPECT_TRUE(ioctl(second, k::IOCTL_EZUSB_NOP).ok);

  // Closed while a transfer on it waits in the bus: the call still has its file object.
  IoResult read{};
  HeldRead reader = startHeldBulkRead(*device_, second, read);
  ASSERT_TRUE(reader.pending()) << "the held read never reached the bus";
  EXPECT_TRUE(dio::CloseHandle(second));
  // One more than the baseline: the handle is closed, but the waiting read still holds its file
  // object. The handle value itself is already refused on the next line.
  EXPECT_EQ(Pool::outstanding(fileTag), files + 1);
  EXPECT_FALSE(ioctl(second, k::IOCTL_EZUSB_NOP).ok);
  // Goes through h_, since second can no longer be used; the abort acts on the pipe, whichever
  // handle started the read.
  EXPECT_TRUE(ioctl(h_, k::IOCTL_EZUSB_ABORT_PIPE, pipeInput(0)).ok);
  EXPECT_EQ(bus_->pendingUrbs(), 0u) << "the abort left the read in the bus";
  reader.join();
  EXPECT_EQ(read.status, STATUS_CANCELLED);
  // With the read finished, its file object is released and the count is back at the baseline.
  EXPECT_EQ(Pool::outstanding(fileTag), files);
  EXPECT_EQ(readU32(h_, k::IOCTL_EZUSB_GET_HANDLE_COUNT), 1u);
}

}  // namespace

namespace {

// Interface 0 with a bulk IN, a bulk OUT, an isochronous and an interrupt endpoint.
TEST_F(DriverTest, OnlyBulkAndInterruptPipesCarryTransfers) {
  auto device = std::make_shared<usbsim::ScriptedDevice>();
  // The fourth byte of each endpoint descriptor gives the transfer type: 2 is bulk, 1 isochronous
  // and 3 interrupt. Pipes are numbered in this order from 0, so pipe 2 is isochronous and pipe 3
  // interrupt.
  Bytes c = {9, 2, 0, 0, 1, 1, 0, 0x80, 50,
             9, 4, 0, 0, 4, 0xFF, 0, 0, 0,
             7, 5, 0x81, 2, 0x00, 0x02, 0,
             7, 5, 0x02, 2, 0x00, 0x02, 0,
             7, 5, 0x83, 1, 0x00, 0x01, 1,
             7, 5, 0x84, 3, 0x08, 0x00, 10};
  // The total is 9 + 9 + 4 * 7 = 46 bytes, which fits the low byte, so the high byte can stay 0.
  c[2] = static_cast<uint8_t>(c.size());
  device->setConfigurationDescriptor(c);
  plug(device);
  dio::HANDLE h = open(0);
  Bytes in(8);
  EXPECT_EQ(ioctl(h, k::IOCTL_EZUSB_BULK_READ, pipeInput(2), in).status, STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(ioctl(h, k::IOCTL_EZUSB_BULK_READ, pipeInput(3), in).ok);
  auto seen = device->seenTransfers();
  // A single entry shows that the refused isochronous read did not reach the device.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].endpoint, 0x84);
}

}  // namespace

namespace {

// The request length depends on the reported interface version: four bytes shorter at 0x100 than
// at 0x600. The bus keeps just the last length, so it is read after each request, before the next
// one replaces it.
TEST_F(DeviceControl, PipeRequestLengthFollowsTheBusInterfaceVersion) {
  UsbdVersion::set(0x100);
  EXPECT_TRUE(ioctl(h_, k::IOCTL_EZUSB_RESET_PIPE, pipeInput(1)).ok);
  EXPECT_EQ(bus_->lastPipeRequestLength(), static_cast<int>(sizeof(URB_PIPE_REQUEST_) - 4));
  UsbdVersion::set(0x600);
  EXPECT_TRUE(ioctl(h_, k::IOCTL_EZUSB_ABORT_PIPE, pipeInput(1)).ok);
  EXPECT_EQ(bus_->lastPipeRequestLength(), static_cast<int>(sizeof(URB_PIPE_REQUEST_)));
}

}  // namespace
