/*
 * Sends one IRP to the top of a device stack and blocks on a local event until signalDone, run by
 * the completion walk, sets it and halts the walk.
 */
#include "StackCall.h"

#include "wdm/Power.h"

using namespace kwdm;

namespace usbsim {

namespace {
NTSTATUS signalDone(DEVICE_OBJECT*, IRP*, PVOID context) {
  KeSetEvent(static_cast<KEVENT*>(context), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;  // the IRP is ours to free
}
}  // namespace

NTSTATUS callStackAndWait(DEVICE_OBJECT* pdo, UCHAR major, UCHAR minor,
                          const std::function<void(IO_STACK_LOCATION*)>& fill) {
  // The reference keeps the top device alive until the IRP is finished.
  DEVICE_OBJECT* top = IoGetAttachedDeviceReference(pdo);
  IRP* irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp == nullptr) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->MinorFunction = minor;
  fill(next);
  // Stays as the result if the IRP is completed without a status being set.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  // All three flags are set so that every outcome ends the wait.
  IoSetCompletionRoutine(irp, signalDone, &done, TRUE, TRUE, TRUE);
  if (major == IRP_MJ_POWER) PoCallDriver(top, irp);
  else IoCallDriver(top, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  ObDereferenceObject(top);
  return status;
}

}  // namespace usbsim
