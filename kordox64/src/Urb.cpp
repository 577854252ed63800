// Sending one request block to the bus driver and waiting for it.
#include "Driver.h"

namespace kordox64 {

namespace {
// 5 seconds, relative, in units of 100 ns.
constexpr LONGLONG kUrbTimeout = -50000000LL;

// Sends the URB on the IRP's next stack location and waits for the bus to complete it, for
// at most the URB time-out; then cancels it and waits for the cancelled request's
// completion. Afterwards the IRP is the caller's again.
NTSTATUS SendUrb(DeviceExtension* ext, IRP* irp, URB* urb) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp, SignalEventCompletion, &event, TRUE, TRUE, TRUE);
  if (IoCallDriver(ext->LowerDeviceObject, irp) == STATUS_PENDING) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = kUrbTimeout;
    if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
      IoCancelIrp(irp);
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
  }
  // The completion routine has run: nobody below holds the IRP any more.
  NTSTATUS irpStatus = irp->IoStatus.Status;
  USBD_STATUS usbdStatus = urb->UrbHeader.Status;
  if (USBD_ERROR(usbdStatus)) InterlockedExchange(&ext->LastUsbdStatus, usbdStatus);
  if (!NT_SUCCESS(irpStatus)) return irpStatus;
  if (USBD_ERROR(usbdStatus)) return STATUS_UNSUCCESSFUL;
  return irpStatus;
}

}  // namespace

NTSTATUS SubmitUrbSynchronously(DEVICE_OBJECT* device, URB* urb) {
  DeviceExtension* ext = ExtensionOf(device);
  IRP* irp = IoAllocateIrp(ext->LowerDeviceObject->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  NTSTATUS status = SendUrb(ext, irp, urb);
  IoFreeIrp(irp);
  return status;
}

NTSTATUS SubmitUrbWithIrp(DEVICE_OBJECT* device, IRP* irp, URB* urb) { return SendUrb(ExtensionOf(device), irp, urb); }

}  // namespace kordox64
