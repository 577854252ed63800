/*
 * Simulates a USB bus driver: it creates device objects and serves the URB, port, PnP and power
 * requests sent to them. A transfer goes from dispatchInternal to submitUrb, which asks the
 * simulated device for a Reply; finish then writes the result into the URB, either at once or
 * later on the worker thread. Delayed requests wait in pending_, and whoever clears a request's
 * cancel routine, or is that routine, takes the entry out and completes it. lock_ guards the
 * shared state and is released before a request is completed or a device is called, because either
 * may lead back into the bus.
 */
#include "usbsim/SimBus.h"

#include <chrono>
#include <cstring>

using namespace kwdm;

namespace usbsim {

namespace {
using Clock = std::chrono::steady_clock;

// Transfer fields sit at the same places in the bulk, vendor/class and
// descriptor request blocks.
struct TransferView {
  ULONG flags;
  ULONG* length;
  PVOID buffer;
  MDL* mdl;
};

// Gives one view of the different transfer blocks. The length is a pointer into the URB, because
// finish writes the moved byte count back through it. Descriptor reads are treated as IN with
// short data allowed, whatever flags the caller set. Use it only on functions that isTransfer
// accepts, as other blocks have a different layout.
TransferView transferOf(URB* urb) {
  URB_BULK_OR_INTERRUPT_TRANSFER_& t = urb->UrbBulkOrInterruptTransfer;
  ULONG flags = t.TransferFlags;
  if (urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE)
    flags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
  return TransferView{flags, &t.TransferBufferLength, t.TransferBuffer, t.TransferBufferMDL};
}

// Where the data of a transfer lives; null when the buffer is not usable.
uint8_t* dataOf(const TransferView& v) {
  // An MDL takes precedence over the plain buffer pointer. A length beyond the MDL's byte count
  // yields null, which submitUrb turns into an invalid parameter error before the device is
  // called.
  if (v.mdl != nullptr) {
    if (*v.length > MmGetMdlByteCount(v.mdl)) return nullptr;
    return static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(v.mdl, NormalPagePriority));
  }
  return static_cast<uint8_t*>(v.buffer);
}

// Several USB errors fold into one NTSTATUS: a stall, for example, becomes STATUS_UNSUCCESSFUL.
// The exact cause stays in the URB header's status.
NTSTATUS irpStatusFor(USBD_STATUS s) {
  if (USBD_SUCCESS(s)) return STATUS_SUCCESS;
  if (s == USBD_STATUS_CANCELED) return STATUS_CANCELLED;
  if (s == USBD_STATUS_INVALID_PARAMETER || s == USBD_STATUS_INVALID_PIPE_HANDLE ||
      s == USBD_STATUS_INVALID_URB_FUNCTION)
    return STATUS_INVALID_PARAMETER;
  if (s == USBD_STATUS_DEVICE_GONE) return STATUS_DEVICE_NOT_CONNECTED;
  return STATUS_UNSUCCESSFUL;
}

// The status is returned from the parameter rather than read back from the IRP, which may already
// be freed once IoCompleteRequest returns.
NTSTATUS completeWith(IRP* irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

bool isTransfer(USHORT function) {
  switch (function) {
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
      return true;
    default:
      return false;
  }
}

// Pipes is the start of a variable-length array at the end of the record, so callers check the
// record's Length against the endpoint count before indexing.
USBD_PIPE_INFORMATION* pipeAt(USBD_INTERFACE_INFORMATION* info, ULONG i) { return &info->Pipes[0] + i; }
}  // namespace

// State of one device object. pdos_ owns it, and the device extension holds just a raw pointer to
// it.
struct SimBus::Pdo {
  struct Pipe {
    uint8_t endpoint;
    USBD_PIPE_TYPE type;
    uint8_t interfaceNumber;
    bool halted;
  };
  SimBus* bus;
  DEVICE_OBJECT* device;
  std::shared_ptr<SimUsbDevice> usb;
  // Guarded by SimBus::lock_:
  bool gone = false;
  std::vector<uint8_t> configuration;  // the selected configuration; empty when unconfigured
  PVOID configHandle = nullptr;
  std::map<PVOID, Pipe> pipes;
};

// A request that was answered with STATUS_PENDING. It refers to its Pdo by raw pointer, so it has
// to be completed before that Pdo is destroyed. An entry with timed false is ignored by the worker
// and stays until it is cancelled; due has no effect on it.
struct SimBus::Pending {
  IRP* irp;
  URB* urb;  // null for a port request
  Pdo* pdo;
  Reply reply;
  bool timed;
  Clock::time_point due;
  PVOID pipe;
  NTSTATUS portStatus;
};

NTSTATUS SimBus::driverEntry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatchInternal;
  driver->MajorFunction[IRP_MJ_PNP] = dispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = dispatchPower;
  return STATUS_SUCCESS;
}

SimBus::SimBus() {
  IoCreateDriver(u"\\Driver\\simusb", driverEntry, &driver_);
  worker_ = std::thread([this] { workerLoop(); });
}

// The worker is stopped and joined first, so that it no longer completes requests while devices
// are torn down. The join happens without lock_, which the worker needs in order to leave its
// loop. Each device's pending requests are then cancelled before its Pdo is deleted, and the
// driver goes last.
SimBus::~SimBus() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
  // The keys are copied because deletePdo erases from pdos_, which would invalidate a running
  // iteration.
  std::vector<DEVICE_OBJECT*> left;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& p : pdos_) left.push_back(p.first);
  }
  for (DEVICE_OBJECT* d : left) {
    cancelPending(*pdoOf(d), nullptr);
    deletePdo(d);
  }
  if (driver_ != nullptr) IoDeleteDriver(driver_);
}

SimBus::Pdo* SimBus::pdoOf(DEVICE_OBJECT* device) { return *static_cast<Pdo**>(device->DeviceExtension); }

DEVICE_OBJECT* SimBus::createPdo(std::shared_ptr<SimUsbDevice> device) {
  WCHAR name[64];
  int n;
  {
    std::lock_guard<std::mutex> guard(lock_);
    n = nextPdo_++;
  }
  RtlStringCchPrintfW(name, 64, u"\\Device\\USBPDO-%d", n);
  UNICODE_STRING uname;
  RtlInitUnicodeString(&uname, name);
  DEVICE_OBJECT* pdo = nullptr;
  // The extension has room for one pointer; the Pdo itself is a C++ object allocated separately.
  // If creation fails, the result is null and the number taken from nextPdo_ stays used.
  if (!NT_SUCCESS(IoCreateDevice(driver_, sizeof(Pdo*), &uname, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo))) return nullptr;
  auto state = std::make_unique<Pdo>();
  state->bus = this;
  state->device = pdo;
  state->usb = std::move(device);
  *static_cast<Pdo**>(pdo->DeviceExtension) = state.get();
  // Cleared only after the extension points to the state, since the dispatch routines dereference
  // that pointer without a check.
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  std::lock_guard<std::mutex> guard(lock_);
  pdos_[pdo] = std::move(state);
  return pdo;
}

// Does nothing for an unknown device. The state is moved out under lock_ but lives until this
// method returns, so the extension's pointer stays valid during IoDeleteDevice. Pending requests
// of the device must be gone by then.
void SimBus::deletePdo(DEVICE_OBJECT* pdo) {
  std::unique_ptr<Pdo> state;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = pdos_.find(pdo);
    if (it == pdos_.end()) return;
    state = std::move(it->second);
    pdos_.erase(it);
  }
  IoDeleteDevice(pdo);
}

void SimBus::setPnpStatus(UCHAR minor, NTSTATUS status) {
  std::lock_guard<std::mutex> guard(lock_);
  pnpStatus_[minor] = status;
}
void SimBus::setPowerStatus(UCHAR minor, POWER_STATE_TYPE type, int state, NTSTATUS status) {
  std::lock_guard<std::mutex> guard(lock_);
  // Minor code and power type are packed into one key: minor 2 with type 1 gives 0x201.
  // dispatchPower builds the same key, so both places must change together.
  powerStatus_[{(minor << 8) | type, state}] = status;
}
void SimBus::setPortScript(ULONG ioctl, PortScript script) {
  std::lock_guard<std::mutex> guard(lock_);
  portScripts_[ioctl] = script;
}
void SimBus::setPowerHook(std::function<void(const PowerRecord&)> hook) {
  std::lock_guard<std::mutex> guard(lock_);
  powerHook_ = std::move(hook);
}
// Removes the scripted answers and the hook, but keeps the recorded power requests and the
// counters.
void SimBus::clearScripts() {
  std::lock_guard<std::mutex> guard(lock_);
  pnpStatus_.clear();
  powerStatus_.clear();
  portScripts_.clear();
  powerHook_ = nullptr;
}
std::vector<SimBus::PowerRecord> SimBus::powerRecords() const {
  std::lock_guard<std::mutex> guard(lock_);
  return powerRecords_;
}
void SimBus::clearPowerRecords() {
  std::lock_guard<std::mutex> guard(lock_);
  powerRecords_.clear();
}
int SimBus::portRequests(ULONG ioctl) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = portCounts_.find(ioctl);
  return it == portCounts_.end() ? 0 : it->second;
}
// Counts cancelled port requests as well as URBs, since both end in completeCancelled.
int SimBus::cancelledUrbs() const {
  std::lock_guard<std::mutex> guard(lock_);
  return cancelled_;
}
int SimBus::lastPipeRequestLength() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lastPipeRequestLength_;
}
size_t SimBus::pendingUrbs() const {
  std::lock_guard<std::mutex> guard(lock_);
  return pending_.size();
}
// Waits up to ten seconds for exactly n entries and returns false on timeout. It depends on
// changed_ being notified after pending_ grows or shrinks; a count that is reached and left again
// between two wakeups can be missed.
bool SimBus::waitForPending(size_t n) const {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return pending_.size() == n; });
}

// --- request blocks -------------------------------------------------------------

NTSTATUS SimBus::dispatchInternal(DEVICE_OBJECT* device, IRP* irp) {
  Pdo* pdo = pdoOf(device);
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  if (code == IOCTL_INTERNAL_USB_SUBMIT_URB)
    return pdo->bus->submitUrb(*pdo, irp, static_cast<URB*>(stack->Parameters.Others.Argument1));
  if (code == IOCTL_INTERNAL_USB_RESET_PORT || code == IOCTL_INTERNAL_USB_CYCLE_PORT)
    return pdo->bus->portRequest(*pdo, irp, code);
  return completeWith(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS SimBus::portRequest(Pdo& pdo, IRP* irp, ULONG ioctl) {
  PortScript script;
  {
    std::lock_guard<std::mutex> guard(lock_);
    portCounts_[ioctl]++;
    auto it = portScripts_.find(ioctl);
    if (it != portScripts_.end()) script = it->second;
    // A device that is gone overrides the script, so the request fails at once instead of being
    // queued. It has still been counted.
    if (pdo.gone) script = PortScript{STATUS_DEVICE_NOT_CONNECTED, Completion::Now};
  }
  if (script.completion == Completion::Now) return completeWith(irp, script.status);
  Reply reply;
  reply.completion = script.completion;
  // The due time is already reached, so a Later request is completed on the worker's next pass.
  auto p = std::make_unique<Pending>(Pending{irp, nullptr, &pdo, reply, false, Clock::now(), nullptr, script.status});
  IoMarkIrpPending(irp);
  // The entry is listed and its cancel routine set under one hold of lock_. The worker and
  // cancelPending claim an entry by clearing that routine, so they must not see it in between.
  std::lock_guard<std::mutex> guard(lock_);
  p->timed = script.completion == Completion::Later;
  pending_.push_back(std::move(p));
  IoSetCancelRoutine(irp, cancelRoutine);
  changed_.notify_all();
  return STATUS_PENDING;
}

NTSTATUS SimBus::submitUrb(Pdo& pdo, IRP* irp, URB* urb) {
  USHORT function = urb->UrbHeader.Function;
  std::unique_lock<std::mutex> guard(lock_);
  // Must be called with lock_ held, and ends the request: it stores the status, unlocks and
  // completes. The URB must not be touched afterwards.
  auto fail = [&](USBD_STATUS s) {
    urb->UrbHeader.Status = s;
    guard.unlock();
    return completeWith(irp, irpStatusFor(s));
  };
  if (pdo.gone) return fail(USBD_STATUS_DEVICE_GONE);

  if (function == URB_FUNCTION_SELECT_CONFIGURATION) {
    URB_SELECT_CONFIGURATION_& r = urb->UrbSelectConfiguration;
    // The old configuration is dropped before the new one is checked, so a rejected request leaves
    // the device unconfigured. The old handles are kept here so that their transfers can be
    // cancelled once lock_ is released.
    std::vector<PVOID> closed;  // a new configuration closes every open pipe
    for (auto& p : pdo.pipes) closed.push_back(p.first);
    pdo.pipes.clear();
    pdo.configuration.clear();
    pdo.configHandle = nullptr;
    if (r.ConfigurationDescriptor == nullptr) {  // unconfigure
      urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
      guard.unlock();
      for (PVOID pipe : closed) cancelPending(pdo, pipe);
      return completeWith(irp, STATUS_SUCCESS);
    }
    USB_CONFIGURATION_DESCRIPTOR* d = r.ConfigurationDescriptor;
    if (!USBD_SUCCESS(USBD_ValidateConfigurationDescriptor(d, d->wTotalLength)))
      return fail(USBD_STATUS_INVALID_PARAMETER);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(d);
    // The bus keeps its own copy, because a later SELECT_INTERFACE parses the descriptor again and
    // the caller may have freed its buffer by then.
    std::vector<uint8_t> copy(bytes, bytes + d->wTotalLength);
    auto* copyDesc = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(copy.data());
    // Handles are successive numbers rather than addresses, so one left over from an earlier
    // configuration does not match a new pipe.
    PVOID handle = reinterpret_cast<PVOID>(nextHandle_++);
    uint8_t* record = reinterpret_cast<uint8_t*>(&r.Interface);
    uint8_t* end = reinterpret_cast<uint8_t*>(urb) + urb->UrbHeader.Length;
    // New pipes are gathered in a local map and stored only when every interface record has been
    // accepted; a bad second record therefore leaves no pipes of the first behind.
    std::map<PVOID, Pdo::Pipe> pipes;
    // The records lie back to back behind the request header, each as long as its own Length. The
    // test asks for a record without any pipe entry to fit, since an interface may have no
    // endpoints. A Length of 0 also ends the list.
    while (record + sizeof(USBD_INTERFACE_INFORMATION) - sizeof(USBD_PIPE_INFORMATION) <= end) {
      auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(record);
      if (info->Length == 0) break;
      USB_INTERFACE_DESCRIPTOR* id = USBD_ParseConfigurationDescriptorEx(
          copyDesc, copyDesc, info->InterfaceNumber, info->AlternateSetting, -1, -1, -1);
      // The caller sized the record, so it is checked against the endpoint count of the descriptor
      // before pipe entries are written into it.
      if (id == nullptr || info->Length < GET_USBD_INTERFACE_SIZE(id->bNumEndpoints) || record + info->Length > end)
        return fail(USBD_STATUS_INVALID_PARAMETER);
      info->Class = id->bInterfaceClass;
      info->SubClass = id->bInterfaceSubClass;
      info->Protocol = id->bInterfaceProtocol;
      info->InterfaceHandle = reinterpret_cast<PVOID>(nextHandle_++);
      info->NumberOfPipes = id->bNumEndpoints;
      // Endpoints are taken in descriptor order, and descriptors of other types in between are
      // skipped by their length byte. With endpoints 0x81 and 0x02 behind the interface, pipe 0
      // becomes 0x81 and pipe 1 becomes 0x02.
      const uint8_t* p = reinterpret_cast<const uint8_t*>(id) + id->bLength;
      for (ULONG i = 0; i < id->bNumEndpoints; ++i) {
        while (p[1] != USB_ENDPOINT_DESCRIPTOR_TYPE) p += p[0];  // validated: endpoints follow
        auto* ep = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(p);
        USBD_PIPE_INFORMATION* pipe = pipeAt(info, i);
        pipe->MaximumPacketSize = ep->wMaxPacketSize;
        pipe->EndpointAddress = ep->bEndpointAddress;
        pipe->Interval = ep->bInterval;
        pipe->PipeType = static_cast<USBD_PIPE_TYPE>(ep->bmAttributes & USB_ENDPOINT_TYPE_MASK);
        pipe->PipeHandle = reinterpret_cast<PVOID>(nextHandle_++);
        pipes[pipe->PipeHandle] = Pdo::Pipe{ep->bEndpointAddress, pipe->PipeType, id->bInterfaceNumber, false};
        p += p[0];
      }
      record += info->Length;
    }
    pdo.configuration = std::move(copy);
    pdo.configHandle = handle;
    pdo.pipes = std::move(pipes);
    r.ConfigurationHandle = handle;
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    guard.unlock();
    // cancelPending takes lock_ itself, so this has to follow the unlock. The old transfers are
    // cancelled before the select request completes.
    for (PVOID pipe : closed) cancelPending(pdo, pipe);
    return completeWith(irp, STATUS_SUCCESS);
  }

  if (function == URB_FUNCTION_SELECT_INTERFACE) {
    URB_SELECT_INTERFACE_& r = urb->UrbSelectInterface;
    // The null test matters because configHandle is null while unconfigured, and a null handle
    // from the caller would otherwise match it.
    if (r.ConfigurationHandle == nullptr || r.ConfigurationHandle != pdo.configHandle)
      return fail(USBD_STATUS_INVALID_PARAMETER);
    auto* desc = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(pdo.configuration.data());
    USBD_INTERFACE_INFORMATION* info = &r.Interface;
    USB_INTERFACE_DESCRIPTOR* id = USBD_ParseConfigurationDescriptorEx(desc, desc, info->InterfaceNumber,
                                                                       info->AlternateSetting, -1, -1, -1);
    if (id == nullptr || info->Length < GET_USBD_INTERFACE_SIZE(id->bNumEndpoints) ||
        urb->UrbHeader.Length < GET_SELECT_INTERFACE_REQUEST_SIZE(id->bNumEndpoints))
      return fail(USBD_STATUS_INVALID_PARAMETER);
    // Nothing has been changed up to here, so a rejected request keeps the old pipes. Now only
    // pipes of this interface are closed. If interface 0 moves from a setting with endpoints 0x81
    // and 0x02 to one with just 0x83, two handles go away and one new handle appears; pipes of
    // other interfaces keep theirs.
    std::vector<PVOID> closed;  // the interface's old pipes
    for (auto it = pdo.pipes.begin(); it != pdo.pipes.end();) {
      if (it->second.interfaceNumber == id->bInterfaceNumber) {
        closed.push_back(it->first);
        it = pdo.pipes.erase(it);
      } else {
        ++it;
      }
    }
    info->Class = id->bInterfaceClass;
    info->SubClass = id->bInterfaceSubClass;
    info->Protocol = id->bInterfaceProtocol;
    info->InterfaceHandle = reinterpret_cast<PVOID>(nextHandle_++);
    info->NumberOfPipes = id->bNumEndpoints;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(id) + id->bLength;
    for (ULONG i = 0; i < id->bNumEndpoints; ++i) {
      while (p[1] != USB_ENDPOINT_DESCRIPTOR_TYPE) p += p[0];
      auto* ep = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(p);
      USBD_PIPE_INFORMATION* pipe = pipeAt(info, i);
      pipe->MaximumPacketSize = ep->wMaxPacketSize;
      pipe->EndpointAddress = ep->bEndpointAddress;
      pipe->Interval = ep->bInterval;
      pipe->PipeType = static_cast<USBD_PIPE_TYPE>(ep->bmAttributes & USB_ENDPOINT_TYPE_MASK);
      pipe->PipeHandle = reinterpret_cast<PVOID>(nextHandle_++);
      pdo.pipes[pipe->PipeHandle] = Pdo::Pipe{ep->bEndpointAddress, pipe->PipeType, id->bInterfaceNumber, false};
      p += p[0];
    }
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    guard.unlock();
    for (PVOID pipe : closed) cancelPending(pdo, pipe);
    return completeWith(irp, STATUS_SUCCESS);
  }

  if (function == URB_FUNCTION_ABORT_PIPE || function == URB_FUNCTION_RESET_PIPE) {
    PVOID handle = urb->UrbPipeRequest.PipeHandle;
    // Recorded before the handle is looked up, so lastPipeRequestLength also reports requests that
    // fail.
    lastPipeRequestLength_ = urb->UrbHeader.Length;
    auto it = pdo.pipes.find(handle);
    if (it == pdo.pipes.end()) return fail(USBD_STATUS_INVALID_PIPE_HANDLE);
    // A reset only clears the halt and leaves queued transfers alone; an abort cancels the queued
    // transfers and leaves the halt in place.
    if (function == URB_FUNCTION_RESET_PIPE) it->second.halted = false;
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    guard.unlock();
    if (function == URB_FUNCTION_ABORT_PIPE) cancelPending(pdo, handle);
    return completeWith(irp, STATUS_SUCCESS);
  }

  if (!isTransfer(function)) return fail(USBD_STATUS_INVALID_URB_FUNCTION);

  TransferView v = transferOf(urb);
  bool in = (v.flags & USBD_TRANSFER_DIRECTION_IN) != 0;
  PVOID pipeHandle = nullptr;
  uint8_t endpoint = 0;
  if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
    pipeHandle = urb->UrbBulkOrInterruptTransfer.PipeHandle;
    auto it = pdo.pipes.find(pipeHandle);
    if (it == pdo.pipes.end()) return fail(USBD_STATUS_INVALID_PIPE_HANDLE);
    endpoint = it->second.endpoint;
    // The transfer flags must agree with the direction bit of the endpoint: an IN transfer on
    // endpoint 0x02 is refused here and never reaches the device.
    if (in != ((endpoint & USB_ENDPOINT_DIRECTION_MASK) != 0)) return fail(USBD_STATUS_INVALID_PARAMETER);
    if (it->second.halted) return fail(USBD_STATUS_STALL_PID);
  }
  // A transfer of length 0 needs no buffer, so null is an error only when there are bytes to move.
  uint8_t* data = *v.length != 0 ? dataOf(v) : nullptr;
  if (*v.length != 0 && data == nullptr) return fail(USBD_STATUS_INVALID_PARAMETER);
  // The device is called without lock_, and the copied pointer keeps it alive for the duration of
  // the call.
  std::shared_ptr<SimUsbDevice> usb = pdo.usb;
  guard.unlock();

  Reply reply;
  if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
    reply = usb->bulk(endpoint, data, *v.length);
  } else {
    SetupPacket setup;
    if (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
      URB_CONTROL_DESCRIPTOR_REQUEST_& r = urb->UrbControlDescriptorRequest;
      setup.bmRequestType = 0x80;
      setup.bRequest = 6;
      // Descriptor type in the high byte, index in the low byte: type 3 with index 1 gives 0x0301.
      setup.wValue = static_cast<uint16_t>((r.DescriptorType << 8) | r.Index);
      setup.wIndex = r.LanguageId;
    } else {
      URB_CONTROL_VENDOR_OR_CLASS_REQUEST_& r = urb->UrbControlVendorClassRequest;
      bool vendor = function == URB_FUNCTION_VENDOR_DEVICE || function == URB_FUNCTION_VENDOR_INTERFACE ||
                    function == URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_VENDOR_OTHER;
      uint8_t recipient = 0;
      switch (function) {
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_CLASS_INTERFACE: recipient = 1; break;
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_CLASS_ENDPOINT: recipient = 2; break;
        case URB_FUNCTION_VENDOR_OTHER:
        case URB_FUNCTION_CLASS_OTHER: recipient = 3; break;
        default: break;
      }
      // Direction in bit 7, request type in bits 5 and 6, recipient in the low bits. A vendor read
      // from an interface gives 0x80 | 0x40 | 1 = 0xC1, a class write to an endpoint 0x20 | 2 =
      // 0x22.
      setup.bmRequestType = static_cast<uint8_t>((in ? 0x80 : 0) | ((vendor ? 2 : 1) << 5) | recipient);
      setup.bRequest = r.Request;
      setup.wValue = r.Value;
      setup.wIndex = r.Index;
    }
    setup.wLength = static_cast<uint16_t>(*v.length);
    std::vector<uint8_t> out;
    if (!in && data != nullptr) out.assign(data, data + *v.length);
    reply = usb->control(setup, out);
  }
  if (reply.completion != Completion::Now) return pend(pdo, irp, urb, reply);
  // finish runs first, as an argument, so the URB holds its final length and status before the IRP
  // is completed.
  return completeWith(irp, finish(pdo, urb, reply));
}

// Turns a device reply into the URB's final state and returns the matching IRP status, but does
// not complete the IRP. Call it without lock_, which it takes itself to mark a stalled pipe. On an
// error status the moved length is reported as 0.
NTSTATUS SimBus::finish(Pdo& pdo, URB* urb, const Reply& reply) {
  TransferView v = transferOf(urb);
  bool in = (v.flags & USBD_TRANSFER_DIRECTION_IN) != 0;
  USBD_STATUS status = reply.status;
  ULONG moved = 0;
  if (USBD_SUCCESS(status)) {
    if (in) {
      const bool placed = reply.placed >= 0;  // already in the transfer buffer
      // Data beyond the buffer is dropped without an error: 600 bytes for a 512-byte read move
      // 512.
      moved = static_cast<ULONG>(std::min<size_t>(placed ? static_cast<size_t>(reply.placed) : reply.data.size(),
                                                  *v.length));
      if (moved != 0) {
        if (!placed) std::memcpy(dataOf(v), reply.data.data(), moved);
        if (v.mdl != nullptr) Memory::noteWriteThroughReadLock(v.mdl);
      }
      // With 100 bytes for a 512-byte read, the length becomes 100 either way, but the status
      // turns into an error unless the caller allowed short transfers.
      if (moved < *v.length && !(v.flags & USBD_SHORT_TRANSFER_OK)) status = USBD_STATUS_ERROR_SHORT_TRANSFER;
    } else {
      // A negative accepted count means the device took everything.
      moved = reply.accepted < 0 ? *v.length : std::min<ULONG>(static_cast<ULONG>(reply.accepted), *v.length);
    }
  } else if (status == USBD_STATUS_STALL_PID && urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
    // A stall halts a bulk or interrupt pipe, and submitUrb then refuses transfers on it until
    // RESET_PIPE. Control requests have no pipe to halt. The pipe may have been closed while the
    // request was waiting, hence the lookup.
    std::lock_guard<std::mutex> guard(lock_);
    auto it = pdo.pipes.find(urb->UrbBulkOrInterruptTransfer.PipeHandle);
    if (it != pdo.pipes.end()) it->second.halted = true;
  }
  *v.length = moved;
  urb->UrbHeader.Status = status;
  return irpStatusFor(status);
}

NTSTATUS SimBus::pend(Pdo& pdo, IRP* irp, URB* urb, const Reply& reply) {
  // Control requests are stored with a null pipe, so aborting a pipe does not touch them;
  // cancelling everything for the device does.
  PVOID pipe = urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER
                   ? urb->UrbBulkOrInterruptTransfer.PipeHandle
                   : nullptr;
  bool timed = reply.completion == Completion::Later;
  auto p = std::make_unique<Pending>(
      Pending{irp, urb, &pdo, reply, timed, Clock::now() + std::chrono::milliseconds(reply.delayMs), pipe, 0});
  // Marked pending before it is listed, because another thread may complete the IRP as soon as
  // lock_ is released.
  IoMarkIrpPending(irp);
  std::unique_lock<std::mutex> guard(lock_);
  pending_.push_back(std::move(p));
  IoSetCancelRoutine(irp, cancelRoutine);
  // If clearing the routine returns null, the cancel routine has already been taken and will
  // complete the request itself once it gets lock_.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {  // cancelled before the routine was set
    // lock_ has been held since the push, so the last entry is still this one.
    std::unique_ptr<Pending> mine = std::move(pending_.back());
    pending_.pop_back();
    guard.unlock();
    completeCancelled(std::move(mine));
    return STATUS_PENDING;
  }
  changed_.notify_all();
  return STATUS_PENDING;
}

// Expects an entry that the caller has already claimed and removed from pending_, and must be
// called without lock_. The counter goes up before the IRP completes, so a thread woken by the
// completion already sees the new count.
void SimBus::completeCancelled(std::unique_ptr<Pending> p) {
  if (p->urb != nullptr) {
    p->urb->UrbHeader.Status = USBD_STATUS_CANCELED;
    if (isTransfer(p->urb->UrbHeader.Function)) *transferOf(p->urb).length = 0;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    cancelled_++;
  }
  changed_.notify_all();
  completeWith(p->irp, STATUS_CANCELLED);
}

void SimBus::cancelRoutine(DEVICE_OBJECT* device, IRP* irp) {
  SimBus* bus = pdoOf(device)->bus;
  std::unique_ptr<Pending> mine;
  {
    // A cancel that arrives while pend or portRequest is still listing the entry waits here until
    // they are done, and then finds it.
    std::lock_guard<std::mutex> guard(bus->lock_);
    for (auto it = bus->pending_.begin(); it != bus->pending_.end(); ++it) {
      if ((*it)->irp == irp) {
        mine = std::move(*it);
        bus->pending_.erase(it);
        break;
      }
    }
  }
  if (mine) bus->completeCancelled(std::move(mine));
}

// A null pipe selects every request of the device. Entries are taken out under lock_ and completed
// after it is released, because completeCancelled locks again and a completion may submit new
// requests.
void SimBus::cancelPending(Pdo& pdo, PVOID pipe) {
  std::vector<std::unique_ptr<Pending>> taken;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      Pending& p = **it;
      // Only requests whose cancel routine we cleared are ours to complete.
      if (p.pdo == &pdo && (pipe == nullptr || p.pipe == pipe) && IoSetCancelRoutine(p.irp, nullptr) != nullptr) {
        taken.push_back(std::move(*it));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : taken) completeCancelled(std::move(p));
}

// Completes timed requests once they are due. Each pass collects the due entries under lock_,
// releases it to finish them, and then scans again, since the list may have changed meanwhile.
// When it stops, remaining entries are left for the destructor to cancel.
void SimBus::workerLoop() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopping_) {
    Clock::time_point next = Clock::now() + std::chrono::seconds(1);
    std::vector<std::unique_ptr<Pending>> due;
    for (auto it = pending_.begin(); it != pending_.end();) {
      Pending& p = **it;
      if (p.timed && p.due <= Clock::now() && IoSetCancelRoutine(p.irp, nullptr) != nullptr) {
        due.push_back(std::move(*it));
        it = pending_.erase(it);
        continue;
      }
      // Shortens the sleep to the earliest due time: with an entry due in 200 ms the worker waits
      // 200 ms instead of the full second. A notify on changed_ wakes it sooner, so a new entry
      // with an earlier time is not overslept.
      if (p.timed && p.due < next) next = p.due;
      ++it;
    }
    if (due.empty()) {
      changed_.wait_until(guard, next);
      continue;
    }
    guard.unlock();
    for (auto& p : due) {
      // Port requests carry no URB and return their scripted status directly.
      NTSTATUS status = p->urb != nullptr ? finish(*p->pdo, p->urb, p->reply) : p->portStatus;
      completeWith(p->irp, status);
    }
    guard.lock();
    changed_.notify_all();
  }
}

// --- PnP and power -----------------------------------------------------------------

NTSTATUS SimBus::dispatchPnp(DEVICE_OBJECT* device, IRP* irp) {
  Pdo* pdo = pdoOf(device);
  SimBus* bus = pdo->bus;
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  UCHAR minor = stack->MinorFunction;
  NTSTATUS status = irp->IoStatus.Status;  // minor codes a bus does not serve keep theirs
  {
    std::lock_guard<std::mutex> guard(bus->lock_);
    auto scripted = bus->pnpStatus_.find(minor);
    switch (minor) {
      case IRP_MN_START_DEVICE:
      case IRP_MN_STOP_DEVICE:
      case IRP_MN_QUERY_STOP_DEVICE:
      case IRP_MN_CANCEL_STOP_DEVICE:
      case IRP_MN_QUERY_REMOVE_DEVICE:
      case IRP_MN_CANCEL_REMOVE_DEVICE:
      case IRP_MN_SURPRISE_REMOVAL:
      case IRP_MN_REMOVE_DEVICE:
        // A script replaces the result only; removal still takes effect below even when the
        // scripted status is a failure.
        status = scripted != bus->pnpStatus_.end() ? scripted->second : STATUS_SUCCESS;
        break;
      case IRP_MN_QUERY_CAPABILITIES: {
        DEVICE_CAPABILITIES* caps = stack->Parameters.DeviceCapabilities.Capabilities;
        caps->Version = 1;
        caps->Removable = 1;
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = PowerDeviceD3;
        // Must come after the loop, which has just set this entry to D3.
        caps->DeviceState[PowerSystemSleeping1] = PowerDeviceD2;  // a lighter sleep keeps D2
        status = scripted != bus->pnpStatus_.end() ? scripted->second : STATUS_SUCCESS;
        break;
      }
      default:
        break;
    }
    // Set before the queue is emptied, so that submissions arriving from now on fail instead of
    // being queued. A surprise removal keeps pipes and configuration; the final remove clears
    // them.
    if (minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_REMOVE_DEVICE) pdo->gone = true;
    if (minor == IRP_MN_REMOVE_DEVICE) {
      pdo->pipes.clear();
      pdo->configuration.clear();
      pdo->configHandle = nullptr;
    }
  }
  // A bus driver fails what is still queued for a device that is gone.
  if (minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_REMOVE_DEVICE) bus->cancelPending(*pdo, nullptr);
  // Information is passed through because completeWith would otherwise reset it to 0.
  return completeWith(irp, status, irp->IoStatus.Information);
}

NTSTATUS SimBus::dispatchPower(DEVICE_OBJECT* device, IRP* irp) {
  Pdo* pdo = pdoOf(device);
  SimBus* bus = pdo->bus;
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  PowerRecord record{device, stack->MinorFunction, stack->Parameters.Power.Type,
                     stack->Parameters.Power.Type == SystemPowerState
                         ? static_cast<int>(stack->Parameters.Power.State.SystemState)
                         : static_cast<int>(stack->Parameters.Power.State.DeviceState)};
  std::function<void(const PowerRecord&)> hook;
  NTSTATUS status = STATUS_SUCCESS;
  {
    std::lock_guard<std::mutex> guard(bus->lock_);
    bus->powerRecords_.push_back(record);
    // The hook is copied and called after lock_ is released, so it may use the bus itself. The
    // scripted status is looked up before that, so a script set inside the hook applies from the
    // next power request on.
    hook = bus->powerHook_;
    auto it = bus->powerStatus_.find({(record.minor << 8) | record.type, record.state});
    if (it != bus->powerStatus_.end()) status = it->second;
  }
  if (hook) hook(record);
  // Has to come before the completion, as the IRP must not be touched after it.
  PoStartNextPowerIrp(irp);
  return completeWith(irp, status);
}

}  // namespace usbsim
