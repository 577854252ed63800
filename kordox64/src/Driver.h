// Private declarations of the programmer's driver: the device extension and
// the routines the driver's files share. Kernel style: no exceptions, no
// standard library, every allocation from the pool.
#pragma once

#include "kordox64/KordoIoctl.h"
#include "kordox64/Kordox64.h"
#include "wdm/Kernel.h"

namespace kordox64 {

using namespace kwdm;

constexpr ULONG kPoolTag = PoolTag('K', 'o', 'x', '6');

// A copy of the selected interface's information record. Transfers hold a
// reference while they use its pipe handles, so a new selection or an
// unconfigure can replace it at any time; the last reference frees it.
struct InterfaceRecord {
  volatile LONG References;
  ULONG Reserved;
  USBD_INTERFACE_INFORMATION Info;  // Info.Length bytes; must stay the last member
};

// One registered device interface; lives on DeviceExtension::InterfaceList.
struct InterfaceEntry {
  LIST_ENTRY Links;
  GUID InterfaceClass;
  UNICODE_STRING LinkName;  // from the I/O manager; freed with RtlFreeUnicodeString
};

// Per device object; allocated with it and zeroed by the I/O manager. What every transfer
// reads or changes comes first, in one cache line.
struct DeviceExtension {
  DEVICE_OBJECT* LowerDeviceObject;
  InterfaceRecord* InterfaceInfo;  // guarded by ConfigLock; see InterfaceRecord
  volatile LONG IoCount;           // interlocked; 1 at add, the remove drops that one
  volatile LONG Removing;          // interlocked; 1 once the remove has begun
  volatile LONG LastUsbdStatus;    // interlocked
  FAST_MUTEX ConfigLock;           // guards ConfigurationHandle and InterfaceInfo
  DEVICE_OBJECT* PhysicalDeviceObject;
  UCHAR StartAttempted;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;  // guarded by ConfigLock
  USB_DEVICE_DESCRIPTOR* DeviceDescriptor;        // written by PnP requests only
  volatile LONG OpenHandles;                      // interlocked
  WCHAR LinkName[64];
  KEVENT RemoveEvent;  // signalled when IoCount reaches 0
  DEVICE_OBJECT* Self;
  DEVICE_CAPABILITIES Capabilities;  // written by PnP requests only
  volatile LONG DevicePower;         // DEVICE_POWER_STATE; written by the power machine only
  volatile LONG SystemPower;         // SYSTEM_POWER_STATE; written by the power machine only
  volatile LONG PnpState;            // PnpState; written by PnP requests, read by device control
  LONG SavedPnpState;                // written by PnP requests only
  LIST_ENTRY InterfaceList;          // guarded by InterfaceMutex at add and remove
  FAST_MUTEX InterfaceMutex;
};

inline DeviceExtension* ExtensionOf(DEVICE_OBJECT* device) {
  return static_cast<DeviceExtension*>(device->DeviceExtension);
}
inline USBD_PIPE_INFORMATION* PipeAt(USBD_INTERFACE_INFORMATION* info, ULONG index) { return &info->Pipes[0] + index; }

// The outstanding-I/O count: every request holds one while it runs, the remove waits for 0.
// Inline: every request takes and drops one. By the extension too, for a caller that keeps it
// at hand (no second look at the device object after a long transfer).
inline void DecrementIoCount(DeviceExtension* ext) {
  if (InterlockedDecrement(&ext->IoCount) == 0) KeSetEvent(&ext->RemoveEvent, 0, FALSE);
}
inline void DecrementIoCount(DEVICE_OBJECT* device) { DecrementIoCount(ExtensionOf(device)); }
// False (and nothing held) once the remove has begun.
inline bool IncrementIoCount(DeviceExtension* ext) {
  InterlockedIncrement(&ext->IoCount);
  if (InterlockedRead(&ext->Removing) != 0) {
    DecrementIoCount(ext);
    return false;
  }
  return true;
}
inline bool IncrementIoCount(DEVICE_OBJECT* device) { return IncrementIoCount(ExtensionOf(device)); }

// Driver.cpp
NTSTATUS AddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo);
NTSTATUS DispatchCreate(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS DispatchClose(DEVICE_OBJECT* device, IRP* irp);
void DriverUnload(DRIVER_OBJECT* driver);
NTSTATUS RegisterDeviceInterface(DeviceExtension* ext, const GUID* interfaceClass);
InterfaceEntry* FindDeviceInterface(DeviceExtension* ext, const GUID* interfaceClass);
void SetDeviceInterfacesState(DeviceExtension* ext, BOOLEAN enable);
extern const GUID kInterfaceClassGuid;

// Pnp.cpp
NTSTATUS DispatchPnp(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS ForwardIrpSynchronously(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS PassDownPnpRequest(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS SignalEventCompletion(DEVICE_OBJECT* device, IRP* irp, PVOID context);

// UsbConfig.cpp
NTSTATUS StartUsbDevice(DEVICE_OBJECT* device);
NTSTATUS ConfigureDevice(DEVICE_OBJECT* device);
NTSTATUS SelectConfiguration(DEVICE_OBJECT* device, USB_CONFIGURATION_DESCRIPTOR* configuration);
NTSTATUS UnconfigureDevice(DEVICE_OBJECT* device);
// Takes a reference on the current interface record; null when not configured. Inline, with
// its release: every bulk transfer holds one.
inline InterfaceRecord* AcquireInterfaceInfo(DeviceExtension* ext) {
  ExAcquireFastMutex(&ext->ConfigLock);
  InterfaceRecord* record = ext->InterfaceInfo;
  if (record != nullptr) InterlockedIncrement(&record->References);
  ExReleaseFastMutex(&ext->ConfigLock);
  return record;
}
inline void ReleaseInterfaceInfo(InterfaceRecord* record) {
  if (record != nullptr && InterlockedDecrement(&record->References) == 0) ExFreePool(record);
}
// Installs record (may be null) and, when setHandle, the configuration handle;
// drops the extension's reference on the record it replaces.
void ReplaceInterfaceInfo(DeviceExtension* ext, InterfaceRecord* record, bool setHandle,
                          USBD_CONFIGURATION_HANDLE handle);
// Reads a descriptor from the device into buffer; *received gets the byte count.
NTSTATUS ReadDescriptor(DEVICE_OBJECT* device, UCHAR type, UCHAR index, USHORT languageId, PVOID buffer,
                        ULONG length, ULONG* received);

// Urb.cpp
// Sends the URB down with an IRP of its own and waits for it.
NTSTATUS SubmitUrbSynchronously(DEVICE_OBJECT* device, URB* urb);
// Waits for a URB the bus left pending, for at most the URB time-out; then cancels it and
// waits for the cancelled request's completion.
[[gnu::cold]] NTSTATUS WaitForPendingUrb(IRP* irp, KEVENT* event);

// Sends the URB on the IRP's next stack location and waits for the bus to complete it;
// afterwards the IRP is the caller's again. Inline: every transfer sends one.
inline NTSTATUS SendUrb(DeviceExtension* ext, IRP* irp, URB* urb) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp, SignalEventCompletion, &event, TRUE, TRUE, TRUE);
  if (IoCallDriver(ext->LowerDeviceObject, irp) == STATUS_PENDING) WaitForPendingUrb(irp, &event);
  // The completion routine has run: nobody below holds the IRP any more.
  NTSTATUS irpStatus = irp->IoStatus.Status;
  USBD_STATUS usbdStatus = urb->UrbHeader.Status;
  if (USBD_ERROR(usbdStatus)) InterlockedExchange(&ext->LastUsbdStatus, usbdStatus);
  if (!NT_SUCCESS(irpStatus)) return irpStatus;
  if (USBD_ERROR(usbdStatus)) return STATUS_UNSUCCESSFUL;
  return irpStatus;
}

// The same with the device-control request in hand (its next stack location carries the
// URB): no IRP of its own. The request is the caller's again afterwards, to complete.
inline NTSTATUS SubmitUrbWithIrp(DEVICE_OBJECT* device, IRP* irp, URB* urb) {
  return SendUrb(ExtensionOf(device), irp, urb);
}

// Transfers.cpp: the device-control handlers; each returns the request's
// status and sets *information to its byte count.
NTSTATUS BulkOrInterruptTransfer(DEVICE_OBJECT* device, IRP* irp, ULONG_PTR* information);
NTSTATUS VendorOrClassRequest(DEVICE_OBJECT* device, IRP* irp, ULONG_PTR* information);
NTSTATUS ResetPipe(DEVICE_OBJECT* device, IRP* irp, ULONG_PTR* information);
NTSTATUS AbortPipe(DEVICE_OBJECT* device, IRP* irp, ULONG_PTR* information);
NTSTATUS GetDeviceDescriptor(DEVICE_OBJECT* device, IRP* irp, ULONG_PTR* information);
NTSTATUS GetConfigurationDescriptor(DEVICE_OBJECT* device, IRP* irp, ULONG_PTR* information);
NTSTATUS GetStringDescriptor(DEVICE_OBJECT* device, IRP* irp, ULONG_PTR* information);
NTSTATUS GetInterfaceInfo(DEVICE_OBJECT* device, IRP* irp, ULONG_PTR* information);
NTSTATUS SelectInterface(DEVICE_OBJECT* device, IRP* irp, ULONG_PTR* information);
NTSTATUS ResetPort(DEVICE_OBJECT* device, IRP* irp, ULONG_PTR* information);
NTSTATUS CyclePort(DEVICE_OBJECT* device, IRP* irp, ULONG_PTR* information);

// Transfers.cpp: every request completes before the dispatch returns, on the caller's thread.
NTSTATUS DispatchDeviceControl(DEVICE_OBJECT* device, IRP* irp);

// DeviceControl.cpp: the handler of a control code by the table (one entry per code);
// STATUS_INVALID_PARAMETER for an unknown code.
NTSTATUS ControlByTable(DEVICE_OBJECT* device, IRP* irp, ULONG code, ULONG_PTR* information);

// Power.cpp
NTSTATUS DispatchPower(DEVICE_OBJECT* device, IRP* irp);

}  // namespace kordox64
