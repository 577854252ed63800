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

// Per device object; allocated with it and zeroed by the I/O manager.
struct DeviceExtension {
  DEVICE_OBJECT* PhysicalDeviceObject;
  DEVICE_OBJECT* LowerDeviceObject;
  UCHAR StartAttempted;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;  // guarded by ConfigLock
  USB_DEVICE_DESCRIPTOR* DeviceDescriptor;        // written by PnP requests only
  InterfaceRecord* InterfaceInfo;                 // guarded by ConfigLock; see InterfaceRecord
  volatile LONG OpenHandles;                      // interlocked
  WCHAR LinkName[64];
  volatile LONG LastUsbdStatus;  // interlocked
  volatile LONG IoCount;         // interlocked; 1 at add, the remove drops that one
  KEVENT RemoveEvent;            // signalled when IoCount reaches 0
  volatile LONG Removing;        // interlocked; 1 once the remove has begun
  DEVICE_OBJECT* Self;
  DEVICE_CAPABILITIES Capabilities;  // written by PnP requests only
  volatile LONG DevicePower;         // DEVICE_POWER_STATE; written by the power machine only
  volatile LONG SystemPower;         // SYSTEM_POWER_STATE; written by the power machine only
  volatile LONG PnpState;            // PnpState; written by PnP requests, read by device control
  LONG SavedPnpState;                // written by PnP requests only
  LIST_ENTRY InterfaceList;          // guarded by InterfaceMutex at add and remove
  FAST_MUTEX InterfaceMutex;
  FAST_MUTEX ConfigLock;  // guards ConfigurationHandle and InterfaceInfo
};

inline DeviceExtension* ExtensionOf(DEVICE_OBJECT* device) {
  return static_cast<DeviceExtension*>(device->DeviceExtension);
}
inline USBD_PIPE_INFORMATION* PipeAt(USBD_INTERFACE_INFORMATION* info, ULONG index) { return &info->Pipes[0] + index; }

// Driver.cpp
NTSTATUS AddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo);
NTSTATUS DispatchCreate(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS DispatchClose(DEVICE_OBJECT* device, IRP* irp);
void DriverUnload(DRIVER_OBJECT* driver);
// The outstanding-I/O count: every request holds one while it runs, the remove waits for 0.
// False (and nothing held) once the remove has begun.
bool IncrementIoCount(DEVICE_OBJECT* device);
void DecrementIoCount(DEVICE_OBJECT* device);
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
// Takes a reference on the current interface record; null when not configured.
InterfaceRecord* AcquireInterfaceInfo(DeviceExtension* ext);
void ReleaseInterfaceInfo(InterfaceRecord* record);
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
// The same with the device-control request in hand: its next stack location carries the
// URB, as a driver forwards a request. The request is the caller's again afterwards, to
// complete.
NTSTATUS SubmitUrbWithIrp(DEVICE_OBJECT* device, IRP* irp, URB* urb);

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

// DeviceControl.cpp
NTSTATUS DispatchDeviceControl(DEVICE_OBJECT* device, IRP* irp);

// Power.cpp
NTSTATUS DispatchPower(DEVICE_OBJECT* device, IRP* irp);

}  // namespace kordox64
