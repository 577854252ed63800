// Request-block builders and the configuration-descriptor helpers of the USB
// bus driver interface. The parsers never read past wTotalLength and stop at a
// descriptor shorter than 2 bytes.
#include <atomic>
#include <cstring>

#include "wdm/Usb.h"

namespace kwdm {
namespace {

// Fills USB request blocks in caller memory, checks and searches configuration descriptors, and
// builds select-configuration requests in pool memory. Descriptors form a chain in which each
// begins with its length and type bytes, and both walkers step by that length. Validate first,
// because only the validator compares wTotalLength with the bytes really received; the parser
// relies on it as its bound. Interfaces the parser finds can go into the list from which the
// configuration request is built.
constexpr ULONG kUrbTag = PoolTag('U', 'r', 'b', 'C');
// Atomic because UsbdVersion::set may run while another thread asks for the version.
std::atomic<ULONG> g_usbdiVersion{0x600};

const UCHAR* endOf(const USB_CONFIGURATION_DESCRIPTOR* d) {
  return reinterpret_cast<const UCHAR*>(d) + d->wTotalLength;
}

}  // namespace

// Writes only the fields named here and does not clear the rest of the URB. The buffer, MDL and
// link are stored as pointers, so they must outlive the request.
void UsbBuildGetDescriptorRequest(URB* urb, USHORT length, UCHAR descriptorType, UCHAR index, USHORT languageId,
                                  PVOID transferBuffer, MDL* transferBufferMdl, ULONG transferBufferLength,
                                  URB* link) {
  URB_CONTROL_DESCRIPTOR_REQUEST_& r = urb->UrbControlDescriptorRequest;
  r.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  r.Hdr.Length = length;
  r.TransferBufferLength = transferBufferLength;
  r.TransferBufferMDL = transferBufferMdl;
  r.TransferBuffer = transferBuffer;
  r.DescriptorType = descriptorType;
  r.Index = index;
  r.LanguageId = languageId;
  r.UrbLink = link;
}

void UsbBuildInterruptOrBulkTransferRequest(URB* urb, USHORT length, USBD_PIPE_HANDLE pipe, PVOID transferBuffer,
                                            MDL* transferBufferMdl, ULONG transferBufferLength, ULONG flags,
                                            URB* link) {
  URB_BULK_OR_INTERRUPT_TRANSFER_& r = urb->UrbBulkOrInterruptTransfer;
  r.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  r.Hdr.Length = length;
  r.PipeHandle = pipe;
  r.TransferBufferLength = transferBufferLength;
  r.TransferBufferMDL = transferBufferMdl;
  r.TransferBuffer = transferBuffer;
  r.TransferFlags = flags;
  r.UrbLink = link;
}

// The caller picks the function code, so one builder serves the different vendor and class
// requests.
void UsbBuildVendorRequest(URB* urb, USHORT function, USHORT length, ULONG flags, UCHAR reservedBits,
                           UCHAR request, USHORT value, USHORT index, PVOID transferBuffer,
                           MDL* transferBufferMdl, ULONG transferBufferLength, URB* link) {
  URB_CONTROL_VENDOR_OR_CLASS_REQUEST_& r = urb->UrbControlVendorClassRequest;
  r.Hdr.Function = function;
  r.Hdr.Length = length;
  r.TransferBufferLength = transferBufferLength;
  r.TransferBufferMDL = transferBufferMdl;
  r.TransferBuffer = transferBuffer;
  r.RequestTypeReservedBits = reservedBits;
  r.Request = request;
  r.Value = value;
  r.Index = index;
  r.TransferFlags = flags;
  r.UrbLink = link;
}

USBD_STATUS USBD_ValidateConfigurationDescriptor(const USB_CONFIGURATION_DESCRIPTOR* descriptor, ULONG received) {
  // Comes before any field is read, as a shorter buffer may not hold them.
  if (received < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return USBD_STATUS_INVALID_PARAMETER;
  if (descriptor->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
      descriptor->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE)
    return USBD_STATUS_INVALID_PARAMETER;
  // Ties the walk below to received bytes. With 32 received, a wTotalLength of 40 is refused.
  if (descriptor->wTotalLength < descriptor->bLength || descriptor->wTotalLength > received)
    return USBD_STATUS_INVALID_PARAMETER;
  const UCHAR* p = reinterpret_cast<const UCHAR*>(descriptor);
  const UCHAR* end = endOf(descriptor);
  int endpointsOwed = 0;  // endpoints the last interface announced and not yet seen
  while (p < end) {
    // A single trailing byte cannot hold both length and type.
    if (end - p < 2) return USBD_STATUS_INVALID_PARAMETER;
    UCHAR length = p[0];
    UCHAR type = p[1];
    // A length below 2 could stall the walk, as 0 would never advance p; one past the end would
    // leave the buffer.
    if (length < 2 || length > end - p) return USBD_STATUS_INVALID_PARAMETER;
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
      // A new interface may not begin while the previous one still lacks endpoints. If it
      // announced 2 and only 1 followed, endpointsOwed is 1 here and the descriptor is refused.
      if (endpointsOwed != 0 || length < sizeof(USB_INTERFACE_DESCRIPTOR)) return USBD_STATUS_INVALID_PARAMETER;
      endpointsOwed = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(p)->bNumEndpoints;
    } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE) {
      if (length < sizeof(USB_ENDPOINT_DESCRIPTOR)) return USBD_STATUS_INVALID_PARAMETER;
      // Endpoints beyond the announced number are tolerated and do not make the count negative.
      if (endpointsOwed > 0) --endpointsOwed;
    }
    p += length;
  }
  // Catches a last interface whose endpoints are missing.
  return endpointsOwed == 0 ? USBD_STATUS_SUCCESS : USBD_STATUS_INVALID_PARAMETER;
}

// Returns the first interface at or after start that meets every criterion, where -1 matches any
// value. start must point to a descriptor boundary inside this configuration. To search on, pass
// the address just past the previous match. Null means no match or a malformed length.
USB_INTERFACE_DESCRIPTOR* USBD_ParseConfigurationDescriptorEx(USB_CONFIGURATION_DESCRIPTOR* descriptor, PVOID start,
                                                              LONG interfaceNumber, LONG alternateSetting,
                                                              LONG interfaceClass, LONG interfaceSubClass,
                                                              LONG interfaceProtocol) {
  UCHAR* p = static_cast<UCHAR*>(start);
  const UCHAR* end = endOf(descriptor);
  while (p + 2 <= end) {
    UCHAR length = p[0];
    if (length < 2 || length > end - p) return nullptr;
    // Interface descriptors too short for the struct are skipped, so the fields read below lie
    // within the descriptor.
    if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      auto* i = reinterpret_cast<USB_INTERFACE_DESCRIPTOR*>(p);
      if ((interfaceNumber == -1 || i->bInterfaceNumber == interfaceNumber) &&
          (alternateSetting == -1 || i->bAlternateSetting == alternateSetting) &&
          (interfaceClass == -1 || i->bInterfaceClass == interfaceClass) &&
          (interfaceSubClass == -1 || i->bInterfaceSubClass == interfaceSubClass) &&
          (interfaceProtocol == -1 || i->bInterfaceProtocol == interfaceProtocol))
        return i;
    }
    p += length;
  }
  return nullptr;
}

// The list ends at the entry with a null InterfaceDescriptor. The caller owns the returned URB and
// frees it with ExFreePool; null means an empty list or no memory.
URB* USBD_CreateConfigurationRequestEx(USB_CONFIGURATION_DESCRIPTOR* descriptor, USBD_INTERFACE_LIST_ENTRY* list) {
  // The struct already contains one interface record, taken off here because the loop adds the
  // full size of each.
  ULONG size = sizeof(URB_SELECT_CONFIGURATION_) - sizeof(USBD_INTERFACE_INFORMATION);
  int count = 0;
  for (USBD_INTERFACE_LIST_ENTRY* e = list; e->InterfaceDescriptor != nullptr; ++e, ++count)
    size += GET_USBD_INTERFACE_SIZE(e->InterfaceDescriptor->bNumEndpoints);
  if (count == 0) return nullptr;
  auto* urb = static_cast<URB*>(ExAllocatePoolWithTag(NonPagedPool, size, kUrbTag));
  if (urb == nullptr) return nullptr;
  std::memset(urb, 0, size);
  URB_SELECT_CONFIGURATION_& r = urb->UrbSelectConfiguration;
  r.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  r.Hdr.Length = static_cast<USHORT>(size);
  // Stored as a pointer, so the descriptor must stay valid while the URB is in use.
  r.ConfigurationDescriptor = descriptor;
  // Records of varying size lie back to back from here; each one's Length leads to the next.
  UCHAR* record = reinterpret_cast<UCHAR*>(&r.Interface);
  for (USBD_INTERFACE_LIST_ENTRY* e = list; e->InterfaceDescriptor != nullptr; ++e) {
    auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(record);
    ULONG n = e->InterfaceDescriptor->bNumEndpoints;
    info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(n));
    info->InterfaceNumber = e->InterfaceDescriptor->bInterfaceNumber;
    info->AlternateSetting = e->InterfaceDescriptor->bAlternateSetting;
    info->NumberOfPipes = n;
    for (ULONG i = 0; i < n; ++i) info->Pipes[i].MaximumTransferSize = 4096;
    // Points into the URB, so the list's Interface pointers become invalid when the URB is freed.
    e->Interface = info;
    record += info->Length;
  }
  return urb;
}

void USBD_GetUSBDIVersion(USBD_VERSION_INFORMATION* version) {
  version->USBDI_Version = g_usbdiVersion.load();
  version->Supported_USB_Version = 0x200;
}

namespace UsbdVersion {
void set(ULONG version) { g_usbdiVersion.store(version); }
}  // namespace UsbdVersion

}  // namespace kwdm
