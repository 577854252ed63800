// USB configuration at start and stop, and the kept interface record. Device
// descriptors are checked against the bytes actually received before any
// length inside them is used.
#include <string.h>

#include "Driver.h"

namespace kordox64 {

// Reads a USB device's descriptors, selects its configuration at start, deselects it at stop, and
// shares the resulting interface record by reference count. StartUsbDevice leads through
// ConfigureDevice to SelectConfiguration, which installs the record with ReplaceInterfaceInfo.
// Users must pair AcquireInterfaceInfo, which returns null while no record is installed, with
// ReleaseInterfaceInfo. ConfigLock covers both the swap and the acquiring increment, so a record
// cannot be freed between being read and being counted.
InterfaceRecord* AcquireInterfaceInfo(DeviceExtension* ext) {
  ExAcquireFastMutex(&ext->ConfigLock);
  InterfaceRecord* record = ext->InterfaceInfo;
  if (record != nullptr) InterlockedIncrement(&record->References);
  ExReleaseFastMutex(&ext->ConfigLock);
  return record;
}

// The last holder frees the record. With the extension and one user the count is 2; a stop drops
// it to 1, and the record stays usable until that user releases it. Null is accepted.
void ReleaseInterfaceInfo(InterfaceRecord* record) {
  if (record != nullptr && InterlockedDecrement(&record->References) == 0) ExFreePool(record);
}

// Takes over the caller's reference to record; null leaves the device without one. With setHandle
// false, handle is ignored and the stored one stays.
void ReplaceInterfaceInfo(DeviceExtension* ext, InterfaceRecord* record, bool setHandle,
                          USBD_CONFIGURATION_HANDLE handle) {
  ExAcquireFastMutex(&ext->ConfigLock);
  InterfaceRecord* old = ext->InterfaceInfo;
  ext->InterfaceInfo = record;
  if (setHandle) ext->ConfigurationHandle = handle;
  ExReleaseFastMutex(&ext->ConfigLock);
  // Dropped after the swap, so no new user can find the old record, while those already holding it
  // keep it alive.
  ReleaseInterfaceInfo(old);
}

// On return, received is 0 after a failure and never above length, so callers can use it as the
// count of bytes that arrived in buffer.
NTSTATUS ReadDescriptor(DEVICE_OBJECT* device, UCHAR type, UCHAR index, USHORT languageId, PVOID buffer,
                        ULONG length, ULONG* received) {
  *received = 0;
  auto* urb = static_cast<URB*>(ExAllocatePoolZero(NonPagedPool, sizeof(URB_CONTROL_DESCRIPTOR_REQUEST_), kPoolTag));
  if (urb == nullptr) return STATUS_NO_MEMORY;
  UsbBuildGetDescriptorRequest(urb, sizeof(URB_CONTROL_DESCRIPTOR_REQUEST_), type, index, languageId, buffer, nullptr,
                               length, nullptr);
  NTSTATUS status = SubmitUrbSynchronously(device, urb);
  if (NT_SUCCESS(status)) {
    ULONG got = urb->UrbControlDescriptorRequest.TransferBufferLength;
    *received = got < length ? got : length;
  }
  ExFreePool(urb);
  return status;
}

NTSTATUS StartUsbDevice(DEVICE_OBJECT* device) {
  DeviceExtension* ext = ExtensionOf(device);
  ext->StartAttempted = 1;
  auto* descriptor =
      static_cast<USB_DEVICE_DESCRIPTOR*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(USB_DEVICE_DESCRIPTOR), kPoolTag));
  if (descriptor == nullptr) return STATUS_NO_MEMORY;
  ULONG received = 0;
  NTSTATUS status = ReadDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor,
                                   sizeof(USB_DEVICE_DESCRIPTOR), &received);
  // A short answer would leave part of the copy unwritten.
  if (NT_SUCCESS(status) && received != sizeof(USB_DEVICE_DESCRIPTOR)) status = STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status)) {
    ExFreePool(descriptor);
    return status;
  }
  // The old descriptor is given up only once the new one has arrived complete; a failed read
  // leaves it in place.
  if (ext->DeviceDescriptor != nullptr) ExFreePool(ext->DeviceDescriptor);
  ext->DeviceDescriptor = descriptor;
  return ConfigureDevice(device);
}

// Reads twice: first the fixed 9-byte header to learn wTotalLength, then the whole set. If
// wTotalLength is 32, the second request asks for 48 bytes, and validation gets the count that
// really arrived.
NTSTATUS ConfigureDevice(DEVICE_OBJECT* device) {
  auto* header = static_cast<USB_CONFIGURATION_DESCRIPTOR*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(USB_CONFIGURATION_DESCRIPTOR), kPoolTag));
  if (header == nullptr) return STATUS_NO_MEMORY;
  ULONG received = 0;
  NTSTATUS status = ReadDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, header,
                                   sizeof(USB_CONFIGURATION_DESCRIPTOR), &received);
  if (!NT_SUCCESS(status)) {
    ExFreePool(header);
    return status;
  }
  ULONG total = header->wTotalLength;
  bool headerValid = received == sizeof(USB_CONFIGURATION_DESCRIPTOR) &&
                     header->bLength >= sizeof(USB_CONFIGURATION_DESCRIPTOR) &&
                     header->bDescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE &&
                     total >= sizeof(USB_CONFIGURATION_DESCRIPTOR);
  ExFreePool(header);
  if (!headerValid) return STATUS_UNSUCCESSFUL;

  // wTotalLength has 16 bits, so the sum is at most 65535 + 16 = 65551 and cannot wrap.
  ULONG size = total + 16;
  auto* configuration = static_cast<USB_CONFIGURATION_DESCRIPTOR*>(ExAllocatePoolWithTag(NonPagedPool, size, kPoolTag));
  if (configuration == nullptr) return STATUS_NO_MEMORY;
  status = ReadDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, configuration, size, &received);
  // The second answer may claim more than it brought: parse only what arrived.
  if (NT_SUCCESS(status) && !USBD_SUCCESS(USBD_ValidateConfigurationDescriptor(configuration, received)))
    status = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status)) status = SelectConfiguration(device, configuration);
  ExFreePool(configuration);
  return status;
}

NTSTATUS SelectConfiguration(DEVICE_OBJECT* device, USB_CONFIGURATION_DESCRIPTOR* configuration) {
  DeviceExtension* ext = ExtensionOf(device);
  // Each -1 matches anything, so the first interface in the set is the one selected.
  USB_INTERFACE_DESCRIPTOR* interface =
      USBD_ParseConfigurationDescriptorEx(configuration, configuration, -1, -1, -1, -1, -1);
  if (interface == nullptr) return STATUS_UNSUCCESSFUL;
  USBD_INTERFACE_LIST_ENTRY list[2] = {{interface, nullptr}, {nullptr, nullptr}};
  URB* urb = USBD_CreateConfigurationRequestEx(configuration, list);
  if (urb == nullptr) return STATUS_NO_MEMORY;
  USBD_INTERFACE_INFORMATION* info = list[0].Interface;
  // Has to happen before the URB is submitted, because the limits travel to the bus driver inside
  // it.
  for (ULONG i = 0; i < info->NumberOfPipes; ++i) PipeAt(info, i)->MaximumTransferSize = kMaxBulkLength;

  NTSTATUS status = SubmitUrbSynchronously(device, urb);
  if (NT_SUCCESS(status)) {
    // Info ends in a variable number of pipe entries, so its own Length gives the size, not
    // sizeof.
    ULONG bytes = static_cast<ULONG>(offsetof(InterfaceRecord, Info)) + info->Length;
    auto* record = static_cast<InterfaceRecord*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kPoolTag));
    if (record == nullptr) {
      status = STATUS_NO_MEMORY;
    } else {
      record->References = 1;  // the extension's
      record->Reserved = 0;
      // info points into the URB, where the bus driver has now filled in the pipe handles; the
      // copy must be made before urb is freed.
      memcpy(&record->Info, info, info->Length);
      ReplaceInterfaceInfo(ext, record, true, urb->UrbSelectConfiguration.ConfigurationHandle);
    }
  }
  ExFreePool(urb);
  return status;
}

// A null configuration descriptor asks the bus driver to unconfigure the device. The record and
// handle are cleared even if the URB cannot be allocated or the request fails.
NTSTATUS UnconfigureDevice(DEVICE_OBJECT* device) {
  DeviceExtension* ext = ExtensionOf(device);
  auto* urb = static_cast<URB*>(ExAllocatePoolZero(NonPagedPool, sizeof(URB_SELECT_CONFIGURATION_), kPoolTag));
  NTSTATUS status = STATUS_NO_MEMORY;
  if (urb != nullptr) {
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbHeader.Length = sizeof(URB_SELECT_CONFIGURATION_);
    urb->UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
    status = SubmitUrbSynchronously(device, urb);
    ExFreePool(urb);
  }
  // The pipes are gone either way: requests on a stopped device must fail.
  ReplaceInterfaceInfo(ext, nullptr, true, nullptr);
  return status;
}

}  // namespace kordox64
