// Plug and play: one handler per minor code, synchronous forwarding, and the
// remove that waits for every request still in the driver.
#include <string.h>

#include "Driver.h"

namespace kordox64 {

namespace {

// Stores the final status, clears the byte count and completes the request. The IRP may be freed
// by the completion, so no caller may touch it afterwards. Returning the same status lets a
// handler end with one call and keep its return value equal to what the IRP carries.
NTSTATUS CompleteWith(IRP* irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The lower drivers must start the device before it can be talked to, so the request is forwarded
// and awaited first, and StartUsbDevice runs on the way back up. PnpState becomes PnpStarted only
// when both steps succeed; otherwise it keeps its old value and the error completes the request.
NTSTATUS HandleStartDevice(DEVICE_OBJECT* device, IRP* irp) {
  DeviceExtension* ext = ExtensionOf(device);
  NTSTATUS status = ForwardIrpSynchronously(device, irp);
  if (NT_SUCCESS(status)) {
    status = StartUsbDevice(device);
    SetDeviceInterfacesState(ext, TRUE);
    if (NT_SUCCESS(status)) InterlockedExchange(&ext->PnpState, PnpStarted);
  }
  return CompleteWith(irp, status);
}

NTSTATUS HandleQueryRemoveDevice(DEVICE_OBJECT* device, IRP* irp) {
  DeviceExtension* ext = ExtensionOf(device);
  // Saved before it is overwritten, because HandleCancelRemoveDevice puts this value back. A
  // device that was never started therefore returns to its earlier state instead of becoming
  // started.
  ext->SavedPnpState = InterlockedRead(&ext->PnpState);
  InterlockedExchange(&ext->PnpState, PnpRemovePending);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDownPnpRequest(device, irp);
}

NTSTATUS HandleRemoveDevice(DEVICE_OBJECT* device, IRP* irp) {
  DeviceExtension* ext = ExtensionOf(device);
  irp->IoStatus.Status = STATUS_SUCCESS;
  InterlockedExchange(&ext->Removing, 1);  // new requests are refused from here

  ExAcquireFastMutex(&ext->InterfaceMutex);
  // Empties the list one entry at a time. Each entry is unlinked before it is freed, and its
  // interface is disabled while the link name still exists, since the name identifies the
  // interface.
  while (!IsListEmpty(&ext->InterfaceList)) {
    InterfaceEntry* entry = CONTAINING_RECORD(RemoveHeadList(&ext->InterfaceList), InterfaceEntry, Links);
    IoSetDeviceInterfaceState(&entry->LinkName, FALSE);
    RtlFreeUnicodeString(&entry->LinkName);
    ExFreePool(entry);
  }
  ExReleaseFastMutex(&ext->InterfaceMutex);

  InterlockedExchange(&ext->PnpState, PnpRemoved);
  // Kept in a local because IoDetachDevice needs it at the very end of the teardown.
  DEVICE_OBJECT* lower = ext->LowerDeviceObject;
  // From here on the IRP belongs to the lower driver and may already be complete, so the rest of
  // the remove works without it and just keeps the status to return.
  NTSTATUS status = PassDownPnpRequest(device, irp);

  // The reference of DispatchPnp and the initial one; then wait for the rest.
  DecrementIoCount(device);
  // With the initial reference, the one from DispatchPnp and one request still running, the count
  // is 3. The two calls leave 1, which that request gives up when it ends.
  DecrementIoCount(device);
  KeWaitForSingleObject(&ext->RemoveEvent, Executive, KernelMode, FALSE, nullptr);

  // The descriptor and the interface record are freed after the wait, because a request still
  // running could be using them.
  if (ext->DeviceDescriptor != nullptr) {
    ExFreePool(ext->DeviceDescriptor);
    ext->DeviceDescriptor = nullptr;
  }
  ReplaceInterfaceInfo(ext, nullptr, true, nullptr);
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, ext->LinkName);
  IoDeleteSymbolicLink(&link);
  // Detach comes before delete: the device object must leave the stack while it still exists.
  // After IoDeleteDevice neither device nor ext may be used.
  IoDetachDevice(lower);
  IoDeleteDevice(device);
  return status;
}

NTSTATUS HandleCancelRemoveDevice(DEVICE_OBJECT* device, IRP* irp) {
  DeviceExtension* ext = ExtensionOf(device);
  // Without a pending query there is no saved state to restore, so the request just goes down.
  if (InterlockedRead(&ext->PnpState) != PnpRemovePending) return PassDownPnpRequest(device, irp);
  // On a cancel the lower drivers return to their working state first. Waiting for them means
  // PnpState does not announce a usable device too early, and a failure leaves it at
  // PnpRemovePending.
  NTSTATUS status = ForwardIrpSynchronously(device, irp);
  if (NT_SUCCESS(status)) InterlockedExchange(&ext->PnpState, ext->SavedPnpState);
  return CompleteWith(irp, status);
}

NTSTATUS HandleStopDevice(DEVICE_OBJECT* device, IRP* irp) {
  DeviceExtension* ext = ExtensionOf(device);
  // The PnP manager sends a query-stop first, so a configured device is
  // usually stop-pending here, not started.
  LONG state = InterlockedRead(&ext->PnpState);
  // Unconfiguring comes before the request is passed down, while the lower drivers still accept
  // requests for the device.
  if (state == PnpStarted || state == PnpStopPending) UnconfigureDevice(device);
  InterlockedExchange(&ext->PnpState, PnpNotStarted);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDownPnpRequest(device, irp);
}

NTSTATUS HandleQueryStopDevice(DEVICE_OBJECT* device, IRP* irp) {
  DeviceExtension* ext = ExtensionOf(device);
  // Other states stay as they are. HandleCancelStopDevice relies on this: PnpStopPending is
  // entered from PnpStarted, so it can go back to PnpStarted without a saved value.
  if (InterlockedRead(&ext->PnpState) == PnpStarted) InterlockedExchange(&ext->PnpState, PnpStopPending);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDownPnpRequest(device, irp);
}

NTSTATUS HandleCancelStopDevice(DEVICE_OBJECT* device, IRP* irp) {
  DeviceExtension* ext = ExtensionOf(device);
  if (InterlockedRead(&ext->PnpState) != PnpStopPending) return PassDownPnpRequest(device, irp);
  NTSTATUS status = ForwardIrpSynchronously(device, irp);
  if (NT_SUCCESS(status)) InterlockedExchange(&ext->PnpState, PnpStarted);
  return CompleteWith(irp, status);
}

NTSTATUS HandleQueryCapabilities(DEVICE_OBJECT* device, IRP* irp) {
  DeviceExtension* ext = ExtensionOf(device);
  DEVICE_CAPABILITIES* caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
  if (caps->Version == 0) return PassDownPnpRequest(device, irp);
  NTSTATUS status = ForwardIrpSynchronously(device, irp);
  if (NT_SUCCESS(status)) {
    // Set after the lower drivers have answered, so that their answer cannot overwrite it. The
    // copy on the next line then includes it, and the power code later reads the DeviceState table
    // from that copy.
    caps->SurpriseRemovalOK = 1;
    memcpy(&ext->Capabilities, caps, sizeof ext->Capabilities);
  }
  return CompleteWith(irp, status);
}

// Marks the device as gone and disables its interfaces, but leaves the list entries allocated.
// HandleRemoveDevice, which handles the later remove request, frees them.
NTSTATUS HandleSurpriseRemoval(DEVICE_OBJECT* device, IRP* irp) {
  DeviceExtension* ext = ExtensionOf(device);
  InterlockedExchange(&ext->PnpState, PnpSurpriseRemoved);
  SetDeviceInterfacesState(ext, FALSE);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDownPnpRequest(device, irp);
}

using PnpHandler = NTSTATUS (*)(DEVICE_OBJECT*, IRP*);

// Minor codes 0 to 23; the rest are passed down unchanged.
const PnpHandler kPnpHandlers[] = {
    HandleStartDevice,         // 0 IRP_MN_START_DEVICE
    HandleQueryRemoveDevice,   // 1 IRP_MN_QUERY_REMOVE_DEVICE
    HandleRemoveDevice,        // 2 IRP_MN_REMOVE_DEVICE
    HandleCancelRemoveDevice,  // 3 IRP_MN_CANCEL_REMOVE_DEVICE
    HandleStopDevice,          // 4 IRP_MN_STOP_DEVICE
    HandleQueryStopDevice,     // 5 IRP_MN_QUERY_STOP_DEVICE
    HandleCancelStopDevice,    // 6 IRP_MN_CANCEL_STOP_DEVICE
    PassDownPnpRequest,        // 7
    PassDownPnpRequest,        // 8
    HandleQueryCapabilities,   // 9 IRP_MN_QUERY_CAPABILITIES
    PassDownPnpRequest,        // 10
    PassDownPnpRequest,        // 11
    PassDownPnpRequest,        // 12
    PassDownPnpRequest,        // 13
    PassDownPnpRequest,        // 14
    PassDownPnpRequest,        // 15
    PassDownPnpRequest,        // 16
    PassDownPnpRequest,        // 17
    PassDownPnpRequest,        // 18
    PassDownPnpRequest,        // 19
    PassDownPnpRequest,        // 20
    PassDownPnpRequest,        // 21
    PassDownPnpRequest,        // 22
    HandleSurpriseRemoval,     // 23 IRP_MN_SURPRISE_REMOVAL
};
// Checks the number of entries but not their order: a handler's position in the table is its minor
// code, so inserting or deleting a row shifts the ones after it.
static_assert(sizeof kPnpHandlers / sizeof kPnpHandlers[0] == 24, "one handler per minor code 0 to 23");

}  // namespace

// Holds a reference on the device around the handler, so a remove cannot finish while another
// request is inside. If the reference is refused, the request is completed here and does not reach
// the lower driver.
NTSTATUS DispatchPnp(DEVICE_OBJECT* device, IRP* irp) {
  if (!IncrementIoCount(device)) return CompleteWith(irp, STATUS_DELETE_PENDING);
  // Read now because the handler may complete the IRP, after which its stack location is no longer
  // valid for the test below.
  UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  NTSTATUS status;
  if (minor < sizeof kPnpHandlers / sizeof kPnpHandlers[0])
    status = kPnpHandlers[minor](device, irp);
  else
    status = PassDownPnpRequest(device, irp);
  if (minor != IRP_MN_REMOVE_DEVICE) DecrementIoCount(device);  // the remove released its own
  return status;
}

// Stops the IRP's completion here: the sender has more to do with it (complete or free it).
// Only a sender that saw STATUS_PENDING waits, so the event is set for that case alone.
NTSTATUS SignalEventCompletion(DEVICE_OBJECT*, IRP* irp, PVOID context) {
  if (irp->PendingReturned) KeSetEvent(static_cast<KEVENT*>(context), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and returns once the lower drivers are done with it. The completion
// routine halts completion at this driver, so the caller owns the IRP again and has to complete
// it, as the handlers do through CompleteWith.
NTSTATUS ForwardIrpSynchronously(DEVICE_OBJECT* device, IRP* irp) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  // A copy rather than a skip: the completion routine is recorded in the next stack location,
  // which must therefore be separate from ours.
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalEventCompletion, &event, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(ExtensionOf(device)->LowerDeviceObject, irp);
  if (status == STATUS_PENDING) {
    // The event lives on this stack, so the function must not return before it is signalled. A
    // KernelMode wait also keeps the stack from being paged out meanwhile.
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
  }
  return status;
}

// Gives our stack location to the lower driver and sets no completion routine, so this driver does
// not see the request again. A handler that wants to report success has to store it in IoStatus
// before calling.
NTSTATUS PassDownPnpRequest(DEVICE_OBJECT* device, IRP* irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ExtensionOf(device)->LowerDeviceObject, irp);
}

}  // namespace kordox64
