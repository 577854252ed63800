// Driver entry, device objects and links, open handles, the outstanding-I/O
// count and the device-interface list.
#include <string.h>

#include "Driver.h"

namespace kordox64 {

// Repeats the shared header's plain record as the kernel's GUID type, field by field, so the value
// itself is kept in one place.
const GUID kInterfaceClassGuid = {kKordoInterfaceClass.data1,
                                  kKordoInterfaceClass.data2,
                                  kKordoInterfaceClass.data3,
                                  {kKordoInterfaceClass.data4[0], kKordoInterfaceClass.data4[1],
                                   kKordoInterfaceClass.data4[2], kKordoInterfaceClass.data4[3],
                                   kKordoInterfaceClass.data4[4], kKordoInterfaceClass.data4[5],
                                   kKordoInterfaceClass.data4[6], kKordoInterfaceClass.data4[7]}};

namespace {
// Wide-character twin of kDeviceBaseName; the two must stay equal or user mode will build a link
// name that does not exist.
const WCHAR kBaseName[] = u"VEXA_KORDO2";
// The longest name built here, \DosDevices\VEXA_KORDO2-7, takes 25 characters and a terminator.
constexpr size_t kNameChars = 64;
}  // namespace

NTSTATUS DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->DriverUnload = DriverUnload;
  driver->DriverExtension->AddDevice = AddDevice;
  return STATUS_SUCCESS;
}

// DriverEntry only fills in the dispatch table and allocates nothing, so there is nothing to give
// back here.
void DriverUnload(DRIVER_OBJECT*) {}

NTSTATUS AddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo) {
  WCHAR deviceName[kNameChars];
  WCHAR linkName[kNameChars];
  DEVICE_OBJECT* device = nullptr;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // Takes the first number for which both the device name and the link can be created: with 0 in
  // use, the next device becomes 1. When all eight fail, device is null and the status of the last
  // attempt is returned.
  for (int n = 0; n < kMaxInstances; ++n) {
    RtlStringCchPrintfW(deviceName, kNameChars, u"\\Device\\%ws-%d", kBaseName, n);
    RtlStringCchPrintfW(linkName, kNameChars, u"\\DosDevices\\%ws-%d", kBaseName, n);
    UNICODE_STRING deviceString;
    UNICODE_STRING linkString;
    RtlInitUnicodeString(&deviceString, deviceName);
    RtlInitUnicodeString(&linkString, linkName);
    status = IoCreateDevice(driver, sizeof(DeviceExtension), &deviceString, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
      device = nullptr;
      continue;
    }
    status = IoCreateSymbolicLink(&linkString, &deviceString);
    if (NT_SUCCESS(status)) break;
    IoDeleteDevice(device);  // this n is taken: leave nothing behind for it
    device = nullptr;
  }
  if (device == nullptr) return status;

  DeviceExtension* ext = ExtensionOf(device);
  // Copies the whole array, so LinkName in the extension must hold at least kNameChars characters.
  // The link has to be remembered because deleting it later needs its name.
  memcpy(ext->LinkName, linkName, sizeof linkName);
  ext->OpenHandles = 0;
  ext->ConfigurationHandle = nullptr;
  ext->DeviceDescriptor = nullptr;
  ext->InterfaceInfo = nullptr;
  ext->StartAttempted = 0;
  ext->PnpState = PnpNotStarted;
  ext->LastUsbdStatus = 0;
  // This base count keeps the total above 0 while the device is idle: two running requests make it
  // 3, and their end brings it back to 1 without signalling RemoveEvent.
  ext->IoCount = 1;
  ext->Removing = 0;
  // A notification event stays signalled once set, so a wait that starts after the count reached 0
  // still returns at once.
  KeInitializeEvent(&ext->RemoveEvent, NotificationEvent, FALSE);
  ext->DevicePower = PowerDeviceD0;
  ext->SystemPower = PowerSystemWorking;
  ext->Self = device;
  ext->PhysicalDeviceObject = pdo;
  InitializeListHead(&ext->InterfaceList);
  ExInitializeFastMutex(&ext->InterfaceMutex);
  ExInitializeFastMutex(&ext->ConfigLock);

  device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;

  ext->LowerDeviceObject = IoAttachDeviceToDeviceStack(device, pdo);
  // Undoes the loop's work in reverse order, link first and then device, so the instance number
  // can be used again.
  if (ext->LowerDeviceObject == nullptr) {
    UNICODE_STRING linkString;
    RtlInitUnicodeString(&linkString, ext->LinkName);
    IoDeleteSymbolicLink(&linkString);
    IoDeleteDevice(device);
    return STATUS_NO_SUCH_DEVICE;
  }

  POWER_STATE d0;
  d0.DeviceState = PowerDeviceD0;
  PoSetPowerState(device, DevicePowerState, d0);

  RegisterDeviceInterface(ext, &kInterfaceClassGuid);  // enabled at start

  // Comes last because the I/O manager refuses opens while this flag is set. For devices created
  // in AddDevice the driver has to clear it itself.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS DispatchCreate(DEVICE_OBJECT* device, IRP* irp) {
  InterlockedIncrement(&ExtensionOf(device)->OpenHandles);
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

NTSTATUS DispatchClose(DEVICE_OBJECT* device, IRP* irp) {
  InterlockedDecrement(&ExtensionOf(device)->OpenHandles);
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

// The count is raised before Removing is read. In the other order, a remove could begin and see
// the count reach 0 between the two steps, and the request would then run on a device being torn
// down.
bool IncrementIoCount(DEVICE_OBJECT* device) {
  DeviceExtension* ext = ExtensionOf(device);
  InterlockedIncrement(&ext->IoCount);
  if (InterlockedRead(&ext->Removing) != 0) {
    // Goes through DecrementIoCount because the remove may already have dropped its own count;
    // this brief one could then be the last, and has to signal the event.
    DecrementIoCount(device);
    return false;
  }
  return true;
}

void DecrementIoCount(DEVICE_OBJECT* device) {
  DeviceExtension* ext = ExtensionOf(device);
  if (InterlockedDecrement(&ext->IoCount) == 0) KeSetEvent(&ext->RemoveEvent, 0, FALSE);
}

// Takes no lock itself; RegisterDeviceInterface calls it with InterfaceMutex held. The list is
// circular, so reaching the head again ends the search, and an empty list returns null at once.
InterfaceEntry* FindDeviceInterface(DeviceExtension* ext, const GUID* interfaceClass) {
  for (LIST_ENTRY* link = ext->InterfaceList.Flink; link != &ext->InterfaceList; link = link->Flink) {
    InterfaceEntry* entry = CONTAINING_RECORD(link, InterfaceEntry, Links);
    if (IsEqualGUID(entry->InterfaceClass, *interfaceClass)) return entry;
  }
  return nullptr;
}

NTSTATUS RegisterDeviceInterface(DeviceExtension* ext, const GUID* interfaceClass) {
  // Held from the duplicate check to the insertion, so two callers cannot both find the class
  // absent and add it twice. Each return path has to release it.
  ExAcquireFastMutex(&ext->InterfaceMutex);
  if (FindDeviceInterface(ext, interfaceClass) != nullptr) {
    ExReleaseFastMutex(&ext->InterfaceMutex);
    return STATUS_INVALID_PARAMETER;
  }
  auto* entry = static_cast<InterfaceEntry*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(InterfaceEntry), kPoolTag));
  if (entry == nullptr) {
    ExReleaseFastMutex(&ext->InterfaceMutex);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  memset(entry, 0, sizeof *entry);
  NTSTATUS status = IoRegisterDeviceInterface(ext->PhysicalDeviceObject, interfaceClass, nullptr, &entry->LinkName);
  // The entry is not yet on the list here, so freeing it is enough; no other code can have seen
  // it.
  if (!NT_SUCCESS(status)) {
    ExFreePool(entry);
    ExReleaseFastMutex(&ext->InterfaceMutex);
    return status;
  }
  entry->InterfaceClass = *interfaceClass;
  InsertTailList(&ext->InterfaceList, &entry->Links);
  ExReleaseFastMutex(&ext->InterfaceMutex);
  return STATUS_SUCCESS;
}

// PnP requests of one device come one at a time, so start and surprise
// removal walk the list without the mutex.
void SetDeviceInterfacesState(DeviceExtension* ext, BOOLEAN enable) {
  for (LIST_ENTRY* link = ext->InterfaceList.Flink; link != &ext->InterfaceList; link = link->Flink)
    IoSetDeviceInterfaceState(&CONTAINING_RECORD(link, InterfaceEntry, Links)->LinkName, enable);
}

namespace Inspect {
DEVICE_POWER_STATE devicePowerState(DEVICE_OBJECT* fdo) {
  return static_cast<DEVICE_POWER_STATE>(InterlockedRead(&ExtensionOf(fdo)->DevicePower));
}
SYSTEM_POWER_STATE systemPowerState(DEVICE_OBJECT* fdo) {
  return static_cast<SYSTEM_POWER_STATE>(InterlockedRead(&ExtensionOf(fdo)->SystemPower));
}
// A started, idle device reads 1, not 0, because of the count set in AddDevice.
LONG ioCount(DEVICE_OBJECT* fdo) { return InterlockedRead(&ExtensionOf(fdo)->IoCount); }
}  // namespace Inspect

}  // namespace kordox64
