// The driver's device objects, links and plug-and-play life, driven by the
// simulated PnP manager and observed from user mode.
#include <thread>

#include "DriverFixture.h"

using namespace kordotest;
using namespace kwdm;
using kordox64::kKordoInterfaceClass;

namespace {

// Takes devices through add, start, stop, surprise removal and removal with pnp_, and after each
// step looks at what others can observe: object names, interface registrations, the state answered
// to control requests, and pool use. Tests plug their own devices, because instance numbers and
// counts depend on how many are present. A request that has to fail is scripted on the device or
// the bus before the PnP call that meets it. Tests with a read in flight start it on a second
// thread, send the PnP request from the test's thread, and check the bus before they join.
GUID interfaceGuid() {
  GUID g{kKordoInterfaceClass.data1, kKordoInterfaceClass.data2, kKordoInterfaceClass.data3, {}};
  for (int i = 0; i < 8; ++i) g.Data4[i] = kKordoInterfaceClass.data4[i];
  return g;
}

// Builds a one-digit suffix, valid for n from 0 to 9, which covers the eight instances the driver
// accepts.
std::u16string deviceName(int n) { return u"\\Device\\VEXA_KORDO2-" + std::u16string(1, char16_t(u'0' + n)); }
std::u16string linkName(int n) { return u"\\DosDevices\\VEXA_KORDO2-" + std::u16string(1, char16_t(u'0' + n)); }

TEST_F(DriverTest, InstancesTakeTheLowestFreeNumber) {
  int first = plug(std::make_shared<usbsim::ScriptedDevice>());
  EXPECT_TRUE(ObNameExists(deviceName(0).c_str()));
  EXPECT_TRUE(ObNameExists(linkName(0).c_str()));
  EXPECT_NE(open(0), dio::INVALID_HANDLE_VALUE);
  EXPECT_EQ(openLink(1), dio::INVALID_HANDLE_VALUE);
  EXPECT_EQ(dio::GetLastError(), dio::ERROR_FILE_NOT_FOUND);

  plug(std::make_shared<usbsim::ScriptedDevice>());
  EXPECT_TRUE(ObNameExists(linkName(1).c_str()));

  // The handle opened on instance 0 is still open here, yet both names must disappear with the
  // removal.
  EXPECT_EQ(pnp_->remove(first), STATUS_SUCCESS);
  EXPECT_FALSE(ObNameExists(deviceName(0).c_str()));
  EXPECT_FALSE(ObNameExists(linkName(0).c_str()));
  // Number 0 is free while 1 is still taken, so the new device has to fill the gap instead of
  // becoming number 2.
  plug(std::make_shared<usbsim::ScriptedDevice>());
  EXPECT_TRUE(ObNameExists(linkName(0).c_str()));
}

TEST_F(DriverTest, TakenLinkNameIsSkippedWithoutLeavingADevice) {
  ASSERT_TRUE(ObReserveLinkName(u"\\??\\VEXA_KORDO2-0", u"\\Device\\SomebodyElse"));
  plug(std::make_shared<usbsim::ScriptedDevice>());
  // Device name 0 was free, but without its link it must not remain; the instance moves to 1 with
  // both names.
  EXPECT_FALSE(ObNameExists(deviceName(0).c_str()));
  EXPECT_TRUE(ObNameExists(deviceName(1).c_str()));
  UNICODE_STRING taken;
  RtlInitUnicodeString(&taken, u"\\??\\VEXA_KORDO2-0");
  // The test made this link itself, and TearDown does not remove it, so a later test would find
  // number 0 taken.
  IoDeleteSymbolicLink(&taken);
}

TEST_F(DriverTest, NinthDeviceIsRefusedAndLeavesNothing) {
  for (int i = 0; i < 8; ++i) plug(std::make_shared<usbsim::ScriptedDevice>());
  // Measured after eight devices are in place, so that the comparison below shows what the refused
  // ninth left behind.
  size_t pool = Pool::outstanding();
  usbsim::SimPnpManager::Plugged ninth = pnp_->plug(std::make_shared<usbsim::ScriptedDevice>());
  EXPECT_EQ(ninth.id, -1);
  EXPECT_EQ(ninth.addStatus, STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(Pool::outstanding(), pool);
  EXPECT_EQ(DeviceInterfaces::registeredCount(interfaceGuid()), 8);
}

TEST_F(DriverTest, PnpStateFollowsTheRequests) {
  int id = plug(std::make_shared<usbsim::ScriptedDevice>());
  dio::HANDLE h = open(0);
  struct Step {
    UCHAR minor;
    // The state expected after the request. The order of the rows matters, as each starts from the
    // state the previous one left: a query makes a change pending, a cancel returns to started,
    // and a stop needs a start before surprise removal ends the list.
    uint32_t state;
  } steps[] = {
      {IRP_MN_QUERY_STOP_DEVICE, kordox64::PnpStopPending},
      {IRP_MN_CANCEL_STOP_DEVICE, kordox64::PnpStarted},
      {IRP_MN_QUERY_REMOVE_DEVICE, kordox64::PnpRemovePending},
      {IRP_MN_CANCEL_REMOVE_DEVICE, kordox64::PnpStarted},
      {IRP_MN_QUERY_STOP_DEVICE, kordox64::PnpStopPending},
      {IRP_MN_STOP_DEVICE, kordox64::PnpNotStarted},
      {IRP_MN_START_DEVICE, kordox64::PnpStarted},
      {IRP_MN_SURPRISE_REMOVAL, kordox64::PnpSurpriseRemoved},
  };
  EXPECT_EQ(readU32(h, kordox64::IOCTL_EZUSB_GET_PNP_STATE), kordox64::PnpStarted);
  for (const Step& s : steps) {
    EXPECT_EQ(pnp_->send(id, s.minor), STATUS_SUCCESS) << int(s.minor);
    EXPECT_EQ(readU32(h, kordox64::IOCTL_EZUSB_GET_PNP_STATE), s.state) << int(s.minor);
  }
}

TEST_F(DriverTest, CancelStopFailedBelowKeepsTheStopPending) {
  int id = plug(std::make_shared<usbsim::ScriptedDevice>());
  dio::HANDLE h = open(0);
  pnp_->queryStop(id);
  // Makes the bus below fail the cancel, while the query before it has already passed.
  bus_->setPnpStatus(IRP_MN_CANCEL_STOP_DEVICE, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(pnp_->cancelStop(id), STATUS_UNSUCCESSFUL);
  // The driver must not return to started on its own when the lower driver refused; it would then
  // disagree with the stack beneath it.
  EXPECT_EQ(readU32(h, kordox64::IOCTL_EZUSB_GET_PNP_STATE), kordox64::PnpStopPending);
}

TEST_F(DriverTest, HandleCountFollowsOpenAndClose) {
  plug(std::make_shared<usbsim::ScriptedDevice>());
  dio::HANDLE a = open(0);
  dio::HANDLE b = open(0);
  // The count covers both handles, including the one that carries this request.
  EXPECT_EQ(readU32(a, kordox64::IOCTL_EZUSB_GET_HANDLE_COUNT), 2u);
  close(b);
  EXPECT_EQ(readU32(a, kordox64::IOCTL_EZUSB_GET_HANDLE_COUNT), 1u);
}

TEST_F(DriverTest, InterfaceStatesOverTheDeviceLife) {
  int id = plug(std::make_shared<usbsim::ScriptedDevice>());
  EXPECT_EQ(DeviceInterfaces::registeredCount(interfaceGuid()), 1);
  EXPECT_EQ(DeviceInterfaces::enabledCount(interfaceGuid()), 1);
  EXPECT_EQ(pnp_->surpriseRemove(id), STATUS_SUCCESS);
  EXPECT_EQ(DeviceInterfaces::registeredCount(interfaceGuid()), 1);
  // Surprise removal disables the interface but keeps it registered; the registration goes with
  // the final removal.
  EXPECT_EQ(DeviceInterfaces::enabledCount(interfaceGuid()), 0);
  EXPECT_EQ(pnp_->remove(id), STATUS_SUCCESS);
  EXPECT_EQ(DeviceInterfaces::registeredCount(interfaceGuid()), 0);
}

TEST_F(DriverTest, RemoveWaitsForATransferStillInTheDriver) {
  auto device = std::make_shared<usbsim::ScriptedDevice>();
  int id = plug(device);
  dio::HANDLE h = open(0);
  // Must outlive the reader, whose thread writes here until it is joined.
  IoResult read{};
  HeldRead reader = startHeldBulkRead(*device, h, read);  // outlives the remove's start
  ASSERT_TRUE(reader.pending()) << "the held read never reached the bus";
  // Called while the read is still waiting in the bus. The removal has to cancel it and wait for
  // it to leave the driver before the device object goes away.
  EXPECT_EQ(pnp_->remove(id), STATUS_SUCCESS);
  // Checked before the join, so that the removal itself, and not the time limit, accounts for the
  // read's end.
  EXPECT_EQ(bus_->pendingUrbs(), 0u) << "the remove left the read in the bus";
  EXPECT_EQ(bus_->cancelledUrbs(), 1);
  reader.join();
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(read.status, STATUS_CANCELLED);
  EXPECT_FALSE(ObNameExists(deviceName(0).c_str()));
  EXPECT_FALSE(ObNameExists(linkName(0).c_str()));
  // A request on the handle left open reaches nothing.
  EXPECT_FALSE(ioctl(h, kordox64::IOCTL_EZUSB_NOP).ok);
}

TEST_F(DriverTest, StartFailsWhenTheDeviceDescriptorStalls) {
  auto device = std::make_shared<usbsim::ScriptedDevice>();
  usbsim::Reply stall;
  stall.status = USBD_STATUS_STALL_PID;
  // Queued before the plug, since the start reads the device descriptor during that call.
  device->queueDescriptorReply(stall);
  // Just the start fails; the add succeeds, so the device keeps its names and can be opened to ask
  // for its state.
  int id = plug(device, STATUS_UNSUCCESSFUL);
  dio::HANDLE h = open(0);
  EXPECT_EQ(readU32(h, kordox64::IOCTL_EZUSB_GET_PNP_STATE), kordox64::PnpNotStarted);
  // The interface is enabled even though the start failed, so user mode can find the device in
  // this state.
  EXPECT_EQ(DeviceInterfaces::enabledCount(interfaceGuid()), 1);
  EXPECT_EQ(readU32(h, kordox64::IOCTL_EZUSB_GET_LAST_ERROR), static_cast<uint32_t>(USBD_STATUS_STALL_PID));
  Bytes out(16);
  EXPECT_EQ(ioctl(h, kordox64::IOCTL_EZUSB_BULK_READ, pipeInput(0), out).status, STATUS_UNSUCCESSFUL);
  pnp_->remove(id);
}

// Descriptor lengths come from the device and are not trusted.
TEST_F(DriverTest, MalformedDescriptorsFailTheStartCleanly) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*script)(usbsim::ScriptedDevice&);
  } cases[] = {
      {"short device descriptor",
       [](usbsim::ScriptedDevice& d) {
         usbsim::Reply r;
         r.data = usbsim::ScriptedDevice::standardDeviceDescriptor();
         r.data.resize(8);
         d.queueDescriptorReply(r);
       }},
      {"descriptor with bLength 0",
       [](usbsim::ScriptedDevice& d) {
         Bytes c = usbsim::ScriptedDevice::standardConfiguration();
         // Offset 18 follows the 9-byte configuration header and the 9-byte interface descriptor.
         // A length of 0 there would keep a walk over the descriptors from advancing.
         c[18] = 0;
         d.setConfigurationDescriptor(c);
       }},
      {"descriptor running past the end",
       [](usbsim::ScriptedDevice& d) {
         Bytes c = usbsim::ScriptedDevice::standardConfiguration();
         // Seven bytes from the end is the length byte of the last endpoint descriptor, which now
         // claims 60 bytes where 7 remain.
         c[c.size() - 7] = 60;
         d.setConfigurationDescriptor(c);
       }},
      {"second answer claims more than it sends",
       [](usbsim::ScriptedDevice& d) {
         Bytes c = usbsim::ScriptedDevice::standardConfiguration();
         usbsim::Reply device;
         device.data = usbsim::ScriptedDevice::standardDeviceDescriptor();
         usbsim::Reply header;
         header.data = Bytes(c.begin(), c.begin() + 9);
         usbsim::Reply whole;
         whole.data = c;
         whole.data[2] = 0xFF;  // wTotalLength 255 while fewer bytes arrive
         // Together with the byte before it, low byte first, this claims 0x7FFF, or 32767 bytes.
         whole.data[3] = 0x7F;
         // The replies are queued in the order the start asks: the device descriptor, the 9-byte
         // header, then the whole configuration.
         d.queueDescriptorReply(device);
         d.queueDescriptorReply(header);
         d.queueDescriptorReply(whole);
       }},
      {"header shorter than 9 bytes",
       [](usbsim::ScriptedDevice& d) {
         usbsim::Reply device;
         device.data = usbsim::ScriptedDevice::standardDeviceDescriptor();
         usbsim::Reply header;
         header.data = {9, 2, 40};
         d.queueDescriptorReply(device);
         d.queueDescriptorReply(header);
       }},
      {"no interface at all",
       [](usbsim::ScriptedDevice& d) { d.setConfigurationDescriptor({9, 2, 9, 0, 0, 1, 0, 0x80, 50}); }},
  };
  for (const Case& c : cases) {
    auto device = std::make_shared<usbsim::ScriptedDevice>();
    c.script(*device);
    usbsim::SimPnpManager::Plugged p = pnp_->plug(device);
    EXPECT_EQ(p.startStatus, STATUS_UNSUCCESSFUL) << c.what;
    // Opened with openLink and closed within the row, because every row expects its device on link
    // 0 again.
    dio::HANDLE h = openLink(0);
    EXPECT_EQ(readU32(h, kordox64::IOCTL_EZUSB_GET_PNP_STATE), kordox64::PnpNotStarted) << c.what;
    dio::CloseHandle(h);
    pnp_->remove(p.id);
  }
}

TEST_F(DriverTest, InterfaceRecordHasTheProgrammersPipes) {
  plug(std::make_shared<usbsim::ScriptedDevice>());
  dio::HANDLE h = open(0);
  Bytes out(256);
  IoResult r = ioctl(h, kordox64::IOCTL_EZUSB_GET_INTERFACE_INFO, {}, out);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.bytes, GET_USBD_INTERFACE_SIZE(2));
  auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(out.data());
  ASSERT_EQ(info->NumberOfPipes, 2u);
  USBD_PIPE_INFORMATION* pipes = &info->Pipes[0];
  // The order of the endpoints fixes the pipe numbers that callers pass in pipeInput.
  EXPECT_EQ(pipes[0].EndpointAddress, 0x81);  // pipe 0: bulk IN
  EXPECT_EQ(pipes[1].EndpointAddress, 0x02);  // pipe 1: bulk OUT
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(pipes[i].PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(pipes[i].MaximumTransferSize, 65535u);
  }
  // One byte too few is refused outright; the record is not cut to fit.
  Bytes small(r.bytes - 1);
  EXPECT_EQ(ioctl(h, kordox64::IOCTL_EZUSB_GET_INTERFACE_INFO, {}, small).status, STATUS_UNSUCCESSFUL);
}

// Every driver allocation of a start, made to fail in turn: the start fails,
// and the device still goes away without leaving a block behind.
TEST_F(DriverTest, AllocationFailuresDuringStartLeakNothing) {
  // Fails the first allocation, then the second, and so on, until a start completes without
  // reaching the fault. The number of allocations need not be known.
  for (int skip = 0;; ++skip) {
    // Ends the test if the fault keeps firing, which would otherwise loop without end.
    ASSERT_LT(skip, 40);
    Pool::failAllocation(PoolTag('K', 'o', 'x', '6'), skip);
    usbsim::SimPnpManager::Plugged p = pnp_->plug(std::make_shared<usbsim::ScriptedDevice>());
    // Also disarms the fault, so that the removal below runs without it.
    bool fired = Pool::clearFault();
    ASSERT_GE(p.id, 0);
    if (fired) {
      // Only the interface registration may fail without failing the start.
      if (NT_SUCCESS(p.startStatus)) {
        EXPECT_EQ(skip, 0);
      }
    } else {
      EXPECT_EQ(p.startStatus, STATUS_SUCCESS);
    }
    // Removes the device in failed rounds too; blocks left by any round show up in the pool
    // comparison of TearDown.
    pnp_->remove(p.id);
    if (!fired) break;
  }
}

}  // namespace

namespace {

// A transfer still waiting in the bus when the device stops or goes away
// ends with a cancellation; nothing waits for the 5-second limit.
TEST_F(DriverTest, PendingTransferEndsAtStopAndAtSurpriseRemoval) {
  for (UCHAR minor : {IRP_MN_STOP_DEVICE, IRP_MN_SURPRISE_REMOVAL}) {
    auto device = std::make_shared<usbsim::ScriptedDevice>();
    int id = plug(device);
    // Opened with openLink, because each round closes its handle before removing the device.
    dio::HANDLE h = openLink(0);
    IoResult read{};
    HeldRead reader = startHeldBulkRead(*device, h, read);
    ASSERT_TRUE(reader.pending()) << "the held read never reached the bus; " << int(minor);
    // A stop needs its query first; surprise removal comes without one.
    if (minor == IRP_MN_STOP_DEVICE) {
      ASSERT_EQ(pnp_->queryStop(id), STATUS_SUCCESS);
    }
    EXPECT_EQ(pnp_->send(id, minor), STATUS_SUCCESS);
    // Checked before the join and with the clock at its normal rate, so an empty bus means the PnP
    // request ended the read and not the 5-second limit.
    EXPECT_EQ(bus_->pendingUrbs(), 0u) << "the read outlived " << int(minor);
    reader.join();
    EXPECT_EQ(read.status, STATUS_CANCELLED) << int(minor);
    dio::CloseHandle(h);
    EXPECT_EQ(pnp_->remove(id), STATUS_SUCCESS);
  }
}

}  // namespace
