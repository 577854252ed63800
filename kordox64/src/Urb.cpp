// Sending one request block to the bus driver and waiting for it.
#include "Driver.h"

namespace kordox64 {

namespace {
// 5 seconds, relative, in units of 100 ns.
constexpr LONGLONG kUrbTimeout = -50000000LL;
}  // namespace

NTSTATUS SubmitUrbSynchronously(DEVICE_OBJECT* device, URB* urb) {
  DeviceExtension* ext = ExtensionOf(device);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK ioStatus;
  IRP* irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, ext->LowerDeviceObject, nullptr, 0, nullptr,
                                           0, TRUE, &event, &ioStatus);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp, SignalEventCompletion, &event, TRUE, TRUE, TRUE);

  NTSTATUS callStatus = IoCallDriver(ext->LowerDeviceObject, irp);
  if (callStatus == STATUS_PENDING) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = kUrbTimeout;
    if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
      IoCancelIrp(irp);
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
  }
  // The completion routine stopped the IRP's completion; finish it here.
  NTSTATUS irpStatus = irp->IoStatus.Status;
  bool failedAtOnce = callStatus != STATUS_PENDING && NT_ERROR(irpStatus);
  KeClearEvent(&event);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  if (!failedAtOnce) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);  // IRP released

  USBD_STATUS usbdStatus = urb->UrbHeader.Status;
  if (USBD_ERROR(usbdStatus)) InterlockedExchange(&ext->LastUsbdStatus, usbdStatus);
  if (!NT_SUCCESS(irpStatus)) return irpStatus;
  if (USBD_ERROR(usbdStatus)) return STATUS_UNSUCCESSFUL;
  return irpStatus;
}

}  // namespace kordox64
