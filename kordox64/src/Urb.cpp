// Sending one request block to the bus driver and waiting for it.
#include "Driver.h"

namespace kordox64 {

namespace {
// 5 seconds, relative, in units of 100 ns.
constexpr LONGLONG kUrbTimeout = -50000000LL;
}  // namespace

NTSTATUS WaitForPendingUrb(IRP* irp, KEVENT* event) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = kUrbTimeout;
  if (KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout) != STATUS_TIMEOUT) return STATUS_SUCCESS;
  IoCancelIrp(irp);
  KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
  return STATUS_TIMEOUT;
}

NTSTATUS SubmitUrbSynchronously(DEVICE_OBJECT* device, URB* urb) {
  DeviceExtension* ext = ExtensionOf(device);
  IRP* irp = IoAllocateIrp(ext->LowerDeviceObject->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  NTSTATUS status = SendUrb(ext, irp, urb);
  IoFreeIrp(irp);
  return status;
}

}  // namespace kordox64
