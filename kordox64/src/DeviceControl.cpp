// Device control: one table entry per control code; every request completes
// before the dispatch returns, on the caller's thread.
#include "Driver.h"

namespace kordox64 {

namespace {

NTSTATUS Nop(DEVICE_OBJECT*, IRP*, ULONG_PTR*) { return STATUS_SUCCESS; }

// Shared by the three queries that return one number. Their codes use buffered I/O, so the system
// buffer is also the output buffer and its length has to be checked before four bytes go in; a
// caller offering 3 bytes gets STATUS_UNSUCCESSFUL and nothing is written.
NTSTATUS AnswerU32(IRP* irp, uint32_t value, ULONG_PTR* information) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.OutputBufferLength < 4) return STATUS_UNSUCCESSFUL;
  WriteU32(static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer), value);
  *information = 4;
  return STATUS_SUCCESS;
}

NTSTATUS GetLastError(DEVICE_OBJECT* device, IRP* irp, ULONG_PTR* information) {
  return AnswerU32(irp, static_cast<uint32_t>(InterlockedRead(&ExtensionOf(device)->LastUsbdStatus)), information);
}

// DispatchCreate has already counted the handle a request comes through, so a program using the
// only open handle reads 1.
NTSTATUS GetHandleCount(DEVICE_OBJECT* device, IRP* irp, ULONG_PTR* information) {
  return AnswerU32(irp, static_cast<uint32_t>(InterlockedRead(&ExtensionOf(device)->OpenHandles)), information);
}

NTSTATUS GetPnpState(DEVICE_OBJECT* device, IRP* irp, ULONG_PTR* information) {
  return AnswerU32(irp, static_cast<uint32_t>(InterlockedRead(&ExtensionOf(device)->PnpState)), information);
}

NTSTATUS GetDriverVersion(DEVICE_OBJECT*, IRP* irp, ULONG_PTR* information) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.OutputBufferLength < DriverVersion::kSize) return STATUS_UNSUCCESSFUL;
  kDriverVersion.encode(static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer));
  *information = DriverVersion::kSize;
  return STATUS_SUCCESS;
}

using ControlHandler = NTSTATUS (*)(DEVICE_OBJECT*, IRP*, ULONG_PTR*);

struct ControlEntry {
  ULONG code;
  ControlHandler handler;
};

// Searched from the top for an exact match, so the order affects only lookup time. Both bulk codes
// share one handler, which gets no direction argument and has to find it from the request.
const ControlEntry kControlTable[] = {
    {IOCTL_EZUSB_GET_INTERFACE_INFO, GetInterfaceInfo},
    {IOCTL_EZUSB_GET_DEVICE_DESCRIPTOR, GetDeviceDescriptor},
    {IOCTL_EZUSB_GET_CONFIGURATION_DESCRIPTOR, GetConfigurationDescriptor},
    {IOCTL_EZUSB_NOP, Nop},
    {IOCTL_EZUSB_RESET_PORT, ResetPort},
    {IOCTL_EZUSB_RESET_PIPE, ResetPipe},
    {IOCTL_EZUSB_ABORT_PIPE, AbortPipe},
    {IOCTL_EZUSB_SELECT_INTERFACE, SelectInterface},
    {IOCTL_EZUSB_GET_STRING_DESCRIPTOR, GetStringDescriptor},
    {IOCTL_EZUSB_BULK_READ, BulkOrInterruptTransfer},
    {IOCTL_EZUSB_BULK_WRITE, BulkOrInterruptTransfer},
    {IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST, VendorOrClassRequest},
    {IOCTL_EZUSB_GET_LAST_ERROR, GetLastError},
    {IOCTL_EZUSB_GET_DRIVER_VERSION, GetDriverVersion},
    {IOCTL_EZUSB_GET_HANDLE_COUNT, GetHandleCount},
    {IOCTL_EZUSB_CYCLE_PORT, CyclePort},
    {IOCTL_EZUSB_GET_PNP_STATE, GetPnpState},
};
static_assert(sizeof kControlTable / sizeof kControlTable[0] == 17, "seventeen control codes");

}  // namespace

NTSTATUS DispatchDeviceControl(DEVICE_OBJECT* device, IRP* irp) {
  // On refusal no count is held, so this path completes the IRP without DecrementIoCount; an extra
  // decrement would drop a count that belongs to another holder.
  if (!IncrementIoCount(device)) {
    irp->IoStatus.Status = STATUS_DELETE_PENDING;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_DELETE_PENDING;
  }
  ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
  ULONG_PTR information = 0;
  // Remains the result when no table entry matches, so an unknown code fails with this status.
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  for (const ControlEntry& entry : kControlTable) {
    if (entry.code == code) {
      status = entry.handler(device, irp, &information);
      break;
    }
  }
  // A handler may have set a byte count before it failed; a failed request reports none.
  if (!NT_SUCCESS(status)) information = 0;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  // Dropped only after completion, so a remove waiting for the count to reach 0 cannot go on while
  // this request is still being finished. The return uses the local status because the IRP must
  // not be touched once completed.
  DecrementIoCount(device);
  return status;
}

}  // namespace kordox64
