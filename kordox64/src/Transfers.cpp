// The device-control handlers that talk to the device: bulk and interrupt
// transfers, vendor and class requests, pipe and port requests, descriptor
// reads and interface selection. Each runs on the caller's thread and holds
// a reference on the interface record while it uses the record's pipes. The
// transfers, one per request, send their URB down with the request itself.
#include <string.h>

#include "Driver.h"

namespace kordox64 {

namespace {

// The lengths, transfer method and system buffer of one device-control request. Input and buffered
// output share the same memory, so a handler must decode its input before it writes an answer.
struct Buffers {
  ULONG inputLength;
  ULONG outputLength;
  ULONG method;
  UCHAR* system;  // input (and buffered output)
};

Buffers BuffersOf(IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  return Buffers{stack->Parameters.DeviceIoControl.InputBufferLength,
                 stack->Parameters.DeviceIoControl.OutputBufferLength, ControlCodeMethod(code),
                 static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer)};
}

// The caller's output buffer as a transfer buffer. With the in-direct method
// the I/O manager locked it for reading only; before the device writes into
// it, lock it for writing ourselves (*own is then ours to unlock and free).
NTSTATUS TransferMdl(IRP* irp, const Buffers& b, bool deviceWrites, MDL** mdl, MDL** own) {
  *own = nullptr;
  *mdl = irp->MdlAddress;
  // The I/O manager's own MDL is enough when the device reads the buffer, or when the method
  // already locked it for writing. A null MDL, as for an empty output buffer, is passed on as it
  // is, and *own stays null.
  if (!deviceWrites || b.method != kMethodInDirect || irp->MdlAddress == nullptr) return STATUS_SUCCESS;
  // Describes the same address range as the caller's MDL, so the transfer still lands in the
  // caller's buffer; only the access it is locked for differs.
  MDL* writable = IoAllocateMdl(MmGetMdlVirtualAddress(irp->MdlAddress), MmGetMdlByteCount(irp->MdlAddress), FALSE,
                                FALSE, nullptr);
  if (writable == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (!NT_SUCCESS(MmProbeAndLockPages(writable, UserMode, IoWriteAccess))) {
    // The pages were not locked, so the MDL is just freed. *own is still null, which keeps the
    // caller from unlocking it again.
    IoFreeMdl(writable);
    return STATUS_INVALID_PARAMETER;
  }
  *own = writable;
  *mdl = writable;
  return STATUS_SUCCESS;
}

// Accepts null so that callers can release without asking whether TransferMdl made an MDL of its
// own. The pages are unlocked first, because the MDL being freed is what describes them.
void ReleaseTransferMdl(MDL* own) {
  if (own == nullptr) return;
  MmUnlockPages(own);
  IoFreeMdl(own);
}

// Validates the pipe index of a BulkTransferControl input against the record.
NTSTATUS PipeFromInput(const Buffers& b, InterfaceRecord* record, USBD_PIPE_INFORMATION** pipe) {
  // The length is checked before decode reads the buffer.
  if (b.inputLength < BulkTransferControl::kSize) return STATUS_INVALID_PARAMETER;
  uint32_t index = BulkTransferControl::decode(b.system).pipeNum;
  // Indexes start at 0, so a record with 3 pipes accepts 0 to 2. The pointer handed back lies
  // inside the record and is good only while the caller holds its reference.
  if (index >= record->Info.NumberOfPipes) return STATUS_INVALID_PARAMETER;
  *pipe = PipeAt(&record->Info, index);
  return STATUS_SUCCESS;
}

// One row of the map from a request's type and recipient to the URB function that carries it. Type
// 2 with recipient 1 gives 2 << 2 | 1 = 9, the vendor request to an interface.
struct ControlFunction {
  ULONG key;  // request type << 2 | recipient
  USHORT function;
};

// Types 1 (class) and 2 (vendor) with recipients 0 to 3 fill keys 4 to 11. Type 0 with those
// recipients gives 0 to 3, which match no row, so VendorOrClassRequest refuses them.
const ControlFunction kControlFunctions[] = {
    {4, URB_FUNCTION_CLASS_DEVICE},   {5, URB_FUNCTION_CLASS_INTERFACE},  {6, URB_FUNCTION_CLASS_ENDPOINT},
    {7, URB_FUNCTION_CLASS_OTHER},    {8, URB_FUNCTION_VENDOR_DEVICE},    {9, URB_FUNCTION_VENDOR_INTERFACE},
    {10, URB_FUNCTION_VENDOR_ENDPOINT}, {11, URB_FUNCTION_VENDOR_OTHER},
};

// Shared body of ResetPipe and AbortPipe, which differ just in the URB function. The record stays
// referenced until the URB has been submitted, because the pipe handle is read from it.
NTSTATUS PipeRequest(DEVICE_OBJECT* device, IRP* irp, USHORT function) {
  Buffers b = BuffersOf(irp);
  InterfaceRecord* record = AcquireInterfaceInfo(ExtensionOf(device));
  if (record == nullptr) return STATUS_UNSUCCESSFUL;
  USBD_PIPE_INFORMATION* pipe = nullptr;
  NTSTATUS status = PipeFromInput(b, record, &pipe);
  if (!NT_SUCCESS(status)) {
    ReleaseInterfaceInfo(record);
    return status;
  }
  auto* urb = static_cast<URB*>(ExAllocatePoolZero(NonPagedPool, sizeof(URB_PIPE_REQUEST_), kPoolTag));
  if (urb == nullptr) {
    ReleaseInterfaceInfo(record);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  USBD_VERSION_INFORMATION version;
  USBD_GetUSBDIVersion(&version);
  // For an interface version below 0x101 the stated length is one ULONG, 4 bytes, shorter than the
  // structure. The allocation keeps its full size either way.
  urb->UrbHeader.Length =
      static_cast<USHORT>(sizeof(URB_PIPE_REQUEST_) - (version.USBDI_Version < 0x101 ? sizeof(ULONG) : 0));
  urb->UrbHeader.Function = function;
  urb->UrbPipeRequest.PipeHandle = pipe->PipeHandle;
  status = SubmitUrbSynchronously(device, urb);
  ExFreePool(urb);
  ReleaseInterfaceInfo(record);
  return status;
}

// Sends a parameterless internal control request to the lower driver and waits for the result. It
// uses an IRP of its own, so the caller's request stays untouched and can be completed by the
// caller afterwards.
NTSTATUS PortRequest(DEVICE_OBJECT* device, ULONG ioctl) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK ioStatus;
  DEVICE_OBJECT* lower = ExtensionOf(device)->LowerDeviceObject;
  // The I/O manager frees this IRP when it completes, fills ioStatus and sets the event. That is
  // why nothing is freed here and why, after a wait, the status comes from ioStatus and not from
  // the IRP.
  IRP* irp = IoBuildDeviceIoControlRequest(ioctl, lower, nullptr, 0, nullptr, 0, TRUE, &event, &ioStatus);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = IoCallDriver(lower, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = ioStatus.Status;
  }
  return status;
}

}  // namespace

// Sends one transfer on the pipe named in the input, using the output buffer as data in both
// directions. It takes the record, the MDL and the URB in that order, and each failure path gives
// back what was taken before it.
NTSTATUS BulkOrInterruptTransfer(DEVICE_OBJECT* device, IRP* irp, ULONG_PTR* information) {
  Buffers b = BuffersOf(irp);
  InterfaceRecord* record = AcquireInterfaceInfo(ExtensionOf(device));
  if (record == nullptr) return STATUS_UNSUCCESSFUL;
  USBD_PIPE_INFORMATION* pipe = nullptr;
  NTSTATUS status = PipeFromInput(b, record, &pipe);
  // Each check runs only if the ones before it passed, so pipe is not read while null and the
  // first failure decides the status.
  if (NT_SUCCESS(status) && pipe->PipeType != UsbdPipeTypeBulk && pipe->PipeType != UsbdPipeTypeInterrupt)
    status = STATUS_INVALID_PARAMETER;
  if (NT_SUCCESS(status) && pipe->PipeHandle == nullptr) status = STATUS_UNSUCCESSFUL;
  // The whole request must fit into one URB, since transfers are not split here. A length equal to
  // the maximum is still accepted.
  if (NT_SUCCESS(status) && b.outputLength > pipe->MaximumTransferSize) status = STATUS_INVALID_PARAMETER;
  if (!NT_SUCCESS(status)) {
    ReleaseInterfaceInfo(record);
    return status;
  }
  // The pipe decides the direction, whatever the code said.
  bool in = (pipe->EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0;
  MDL* mdl = nullptr;
  MDL* own = nullptr;
  status = TransferMdl(irp, b, in, &mdl, &own);
  if (!NT_SUCCESS(status)) {
    ReleaseInterfaceInfo(record);
    return status;
  }
  // Nonpaged memory, because the USB stack may work on the URB at raised IRQL.
  auto* urb = static_cast<URB*>(ExAllocatePoolZero(NonPagedPool, sizeof(URB_BULK_OR_INTERRUPT_TRANSFER_), kPoolTag));
  if (urb == nullptr) {
    ReleaseTransferMdl(own);
    ReleaseInterfaceInfo(record);
    return STATUS_NO_MEMORY;
  }
  // The data is described by the MDL, so the plain buffer pointer is null. The short-transfer flag
  // makes an IN transfer that returns less than asked, say 10 bytes of 64, a success.
  UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(URB_BULK_OR_INTERRUPT_TRANSFER_), pipe->PipeHandle, nullptr, mdl,
                                         b.outputLength,
                                         in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK)
                                            : USBD_SHORT_TRANSFER_OK,
                                         nullptr);
  status = SubmitUrbWithIrp(device, irp, urb);
  // The USB stack has replaced the requested length with the number of bytes moved. It must be
  // read before the URB is freed.
  if (NT_SUCCESS(status)) *information = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
  ExFreePool(urb);
  ReleaseTransferMdl(own);
  // Released last, because pipe points into the record and its handle was in use by the transfer.
  ReleaseInterfaceInfo(record);
  return status;
}

// Turns the fixed-size input block into a control request, with the output buffer as its data
// stage. No interface record is needed: the block names its recipient itself and no pipe handle is
// involved.
NTSTATUS VendorOrClassRequest(DEVICE_OBJECT* device, IRP* irp, ULONG_PTR* information) {
  Buffers b = BuffersOf(irp);
  // The size must match exactly, unlike the other handlers here, which accept longer input.
  if (b.inputLength != VendorOrClassRequestBlock::kSize) return STATUS_INVALID_PARAMETER;
  VendorOrClassRequestBlock block = VendorOrClassRequestBlock::decode(b.system);
  auto* urb =
      static_cast<URB*>(ExAllocatePoolZero(NonPagedPool, sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST_), kPoolTag));
  if (urb == nullptr) return STATUS_NO_MEMORY;
  // 32-bit arithmetic: a wide request type must not wrap onto a valid key.
  ULONG key = (static_cast<ULONG>(block.requestType) << 2) | static_cast<ULONG>(block.recipient);
  // Zero stands for "no row matched", so no row of the table may use function 0.
  USHORT function = 0;
  for (const ControlFunction& f : kControlFunctions) {
    if (f.key == key) {
      function = f.function;
      break;
    }
  }
  if (function == 0) {
    ExFreePool(urb);
    return STATUS_INVALID_PARAMETER;
  }
  // The direction comes from the block, and any nonzero value means device to host. It decides
  // both the buffer locking and the URB flags, which have to agree.
  bool in = block.direction != 0;
  MDL* mdl = nullptr;
  MDL* own = nullptr;
  NTSTATUS status = TransferMdl(irp, b, in, &mdl, &own);
  if (!NT_SUCCESS(status)) {
    ExFreePool(urb);
    return status;
  }
  UsbBuildVendorRequest(urb, function, sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST_),
                        in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_SHORT_TRANSFER_OK, 0,
                        block.request, block.value, block.index, nullptr, mdl, b.outputLength, nullptr);
  status = SubmitUrbWithIrp(device, irp, urb);
  // Without this the caller would not learn how much arrived; after a failure the count is left
  // alone.
  if (NT_SUCCESS(status)) *information = urb->UrbControlVendorClassRequest.TransferBufferLength;
  ExFreePool(urb);
  ReleaseTransferMdl(own);
  return status;
}

NTSTATUS ResetPipe(DEVICE_OBJECT* device, IRP* irp, ULONG_PTR*) {
  return PipeRequest(device, irp, URB_FUNCTION_RESET_PIPE);
}

NTSTATUS AbortPipe(DEVICE_OBJECT* device, IRP* irp, ULONG_PTR*) {
  return PipeRequest(device, irp, URB_FUNCTION_ABORT_PIPE);
}

// Reads the device descriptor straight into the caller's buffered output. Apart from
// STATUS_NO_MEMORY, a failed read is still reported as success with the received count, so callers
// have to look at the length.
NTSTATUS GetDeviceDescriptor(DEVICE_OBJECT* device, IRP* irp, ULONG_PTR* information) {
  Buffers b = BuffersOf(irp);
  // The buffer must hold the full 18-byte descriptor; with 17 bytes the device is not asked at
  // all.
  if (b.outputLength < sizeof(USB_DEVICE_DESCRIPTOR)) return STATUS_UNSUCCESSFUL;
  ULONG received = 0;
  NTSTATUS status = ReadDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, b.system, sizeof(USB_DEVICE_DESCRIPTOR),
                                   &received);
  if (status == STATUS_NO_MEMORY) return status;
  *information = received;  // 0 when the read failed
  return STATUS_SUCCESS;
}

// Asks for as many bytes as the caller has room for, so a short buffer gets just the start. A
// caller can read the 9-byte header first, take wTotalLength from it and ask again with that size.
NTSTATUS GetConfigurationDescriptor(DEVICE_OBJECT* device, IRP* irp, ULONG_PTR* information) {
  Buffers b = BuffersOf(irp);
  ULONG received = 0;
  NTSTATUS status =
      ReadDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, b.system, b.outputLength, &received);
  if (status == STATUS_NO_MEMORY) return status;
  *information = received;
  return STATUS_SUCCESS;
}

NTSTATUS GetStringDescriptor(DEVICE_OBJECT* device, IRP* irp, ULONG_PTR* information) {
  Buffers b = BuffersOf(irp);
  // An empty output buffer is refused before the device is asked, and the input length is checked
  // before decode reads it.
  if (b.outputLength == 0 || b.inputLength < StringDescriptorRequest::kSize) return STATUS_INVALID_PARAMETER;
  // Read the request before the answer overwrites the shared buffer.
  StringDescriptorRequest request = StringDescriptorRequest::decode(b.system);
  ULONG received = 0;
  NTSTATUS status = ReadDescriptor(device, USB_STRING_DESCRIPTOR_TYPE, request.index, request.languageId, b.system,
                                   b.outputLength, &received);
  if (status == STATUS_NO_MEMORY) return status;
  // Unlike the other two descriptor reads, an empty answer is an error here, so success means at
  // least one byte was delivered.
  if (received == 0) return STATUS_UNSUCCESSFUL;
  *information = received;
  return STATUS_SUCCESS;
}

// Copies the current interface information, pipes included, to the caller. With no interface
// record it succeeds without setting a length.
NTSTATUS GetInterfaceInfo(DEVICE_OBJECT* device, IRP* irp, ULONG_PTR* information) {
  Buffers b = BuffersOf(irp);
  InterfaceRecord* record = AcquireInterfaceInfo(ExtensionOf(device));
  if (record == nullptr) return STATUS_SUCCESS;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // All or nothing: Info.Length covers the variable pipe array, and a smaller buffer gets no
  // partial copy. The reference keeps the record alive during the copy.
  if (b.outputLength >= record->Info.Length) {
    memcpy(b.system, &record->Info, record->Info.Length);
    *information = record->Info.Length;
    status = STATUS_SUCCESS;
  }
  ReleaseInterfaceInfo(record);
  return status;
}

// Finds the wanted alternate setting in the configuration descriptor, selects it on the device and
// then publishes a new interface record. Until that last step, other requests go on finding the
// old record.
NTSTATUS SelectInterface(DEVICE_OBJECT* device, IRP* irp, ULONG_PTR*) {
  DeviceExtension* ext = ExtensionOf(device);
  Buffers b = BuffersOf(irp);
  if (b.inputLength < SelectInterfaceRequest::kSize) return STATUS_INVALID_PARAMETER;
  SelectInterfaceRequest request = SelectInterfaceRequest::decode(b.system);

  ULONG size = 265;
  auto* configuration = static_cast<USB_CONFIGURATION_DESCRIPTOR*>(ExAllocatePoolWithTag(NonPagedPool, size, kPoolTag));
  if (configuration == nullptr) return STATUS_NO_MEMORY;
  ULONG received = 0;
  NTSTATUS status = ReadDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, configuration, size, &received);
  // More than 8 bytes means the 9-byte header has arrived, so wTotalLength can be trusted to be
  // filled in. A total of 300 exceeds 265 and leads to a second read with 300 bytes; a total of
  // 200 was covered by the first.
  if (NT_SUCCESS(status) && received > 8 && configuration->wTotalLength > size) {
    size = configuration->wTotalLength;
    ExFreePool(configuration);
    configuration = static_cast<USB_CONFIGURATION_DESCRIPTOR*>(ExAllocatePoolWithTag(NonPagedPool, size, kPoolTag));
    if (configuration == nullptr) return STATUS_NO_MEMORY;
    status = ReadDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, configuration, size, &received);
  }
  // Applies to whichever read came last: without a whole header there is nothing to parse.
  if (NT_SUCCESS(status) && received <= 8) status = STATUS_UNSUCCESSFUL;
  // Only what arrived is parsed; a device that changes its story is refused.
  if (NT_SUCCESS(status) && !USBD_SUCCESS(USBD_ValidateConfigurationDescriptor(configuration, received)))
    status = STATUS_UNSUCCESSFUL;
  USB_INTERFACE_DESCRIPTOR* interface = nullptr;
  if (NT_SUCCESS(status)) {
    // The three -1 arguments match any class, subclass and protocol, leaving the interface number
    // and alternate setting to decide. The result points into configuration, which must outlive
    // its last use.
    interface = USBD_ParseConfigurationDescriptorEx(configuration, configuration, request.interfaceNum,
                                                    request.alternateSetting, -1, -1, -1);
    if (interface == nullptr) status = STATUS_INVALID_PARAMETER;
  }
  if (!NT_SUCCESS(status)) {
    ExFreePool(configuration);
    return status;
  }
  ULONG endpoints = interface->bNumEndpoints;
  // The URB ends in an array with one entry per endpoint, so its size depends on the descriptor
  // just found.
  ULONG urbSize = GET_SELECT_INTERFACE_REQUEST_SIZE(endpoints);
  auto* urb = static_cast<URB*>(ExAllocatePoolZero(NonPagedPool, urbSize, kPoolTag));
  if (urb == nullptr) {
    ExFreePool(configuration);
    return STATUS_NO_MEMORY;
  }
  // The lock covers reading the handle only; it is not held across the request to the device.
  ExAcquireFastMutex(&ext->ConfigLock);
  USBD_CONFIGURATION_HANDLE handle = ext->ConfigurationHandle;
  ExReleaseFastMutex(&ext->ConfigLock);
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
  urb->UrbHeader.Length = static_cast<USHORT>(urbSize);
  urb->UrbSelectInterface.ConfigurationHandle = handle;
  USBD_INTERFACE_INFORMATION* info = &urb->UrbSelectInterface.Interface;
  info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(endpoints));
  info->InterfaceNumber = interface->bInterfaceNumber;
  info->AlternateSetting = interface->bAlternateSetting;
  // Each pipe's limit has to be set before the URB is sent. It ends up in the record, where
  // BulkOrInterruptTransfer compares request lengths with it.
  for (ULONG i = 0; i < endpoints; ++i) PipeAt(info, i)->MaximumTransferSize = kMaxBulkLength;
  // interface must not be used after this; what is needed from it has been copied into the URB.
  ExFreePool(configuration);

  // A null handle means no configuration is selected, so the device is not asked and the URB is
  // just freed below.
  status = handle == nullptr ? STATUS_UNSUCCESSFUL : SubmitUrbSynchronously(device, urb);
  if (NT_SUCCESS(status)) {
    // The record is a fixed head followed by interface information of variable size, so the two
    // lengths are added rather than using sizeof.
    ULONG bytes = static_cast<ULONG>(offsetof(InterfaceRecord, Info)) + info->Length;
    auto* record = static_cast<InterfaceRecord*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kPoolTag));
    if (record == nullptr) {
      status = STATUS_NO_MEMORY;
    } else {
      // This first reference goes with the record to ReplaceInterfaceInfo. Information is copied
      // out of the URB because the URB is freed before returning.
      record->References = 1;
      record->Reserved = 0;
      memcpy(&record->Info, info, info->Length);
      ReplaceInterfaceInfo(ext, record, false, nullptr);
    }
  }
  ExFreePool(urb);
  return status;
}

// The caller's IRP is not used, as PortRequest builds its own. The status alone is returned, with
// no byte count.
NTSTATUS ResetPort(DEVICE_OBJECT* device, IRP*, ULONG_PTR*) {
  return PortRequest(device, IOCTL_INTERNAL_USB_RESET_PORT);
}

// Makes the hub port act as if the device had been unplugged and plugged in again, so a remove and
// a fresh start can follow this request.
NTSTATUS CyclePort(DEVICE_OBJECT* device, IRP*, ULONG_PTR*) {
  return PortRequest(device, IOCTL_INTERNAL_USB_CYCLE_PORT);
}

}  // namespace kordox64
