// The USB bus driver interface of our kernel layer: descriptors (USB 2.0
// chapter 9 layouts), USB request blocks, the bus status values and the
// helpers that parse configuration descriptors and build selection requests.
#pragma once

#include "wdm/Io.h"
#include "wdm/Types.h"

namespace kwdm {

// --- descriptors (byte layouts of the USB standard) --------------------------

constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 0x01;
constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 0x02;
constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 0x03;
constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 0x04;
constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 0x05;

#pragma pack(push, 1)
struct USB_DEVICE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT bcdUSB;
  UCHAR bDeviceClass;
  UCHAR bDeviceSubClass;
  UCHAR bDeviceProtocol;
  UCHAR bMaxPacketSize0;
  USHORT idVendor;
  USHORT idProduct;
  USHORT bcdDevice;
  UCHAR iManufacturer;
  UCHAR iProduct;
  UCHAR iSerialNumber;
  UCHAR bNumConfigurations;
};
struct USB_CONFIGURATION_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT wTotalLength;
  UCHAR bNumInterfaces;
  UCHAR bConfigurationValue;
  UCHAR iConfiguration;
  UCHAR bmAttributes;
  UCHAR MaxPower;
};
struct USB_INTERFACE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bInterfaceNumber;
  UCHAR bAlternateSetting;
  UCHAR bNumEndpoints;
  UCHAR bInterfaceClass;
  UCHAR bInterfaceSubClass;
  UCHAR bInterfaceProtocol;
  UCHAR iInterface;
};
struct USB_ENDPOINT_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bEndpointAddress;
  UCHAR bmAttributes;
  USHORT wMaxPacketSize;
  UCHAR bInterval;
};
struct USB_COMMON_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
};
#pragma pack(pop)
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, "device descriptor");
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9, "configuration descriptor");
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9, "interface descriptor");
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7, "endpoint descriptor");

constexpr UCHAR USB_ENDPOINT_DIRECTION_MASK = 0x80;
constexpr UCHAR USB_ENDPOINT_TYPE_MASK = 0x03;
constexpr UCHAR USB_ENDPOINT_TYPE_CONTROL = 0;
constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS = 1;
constexpr UCHAR USB_ENDPOINT_TYPE_BULK = 2;
constexpr UCHAR USB_ENDPOINT_TYPE_INTERRUPT = 3;

// --- bus status -------------------------------------------------------------

using USBD_STATUS = LONG;  // failure when the top bit is set
constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0;
constexpr USBD_STATUS USBD_STATUS_PENDING = 0x40000000;
constexpr USBD_STATUS USBD_STATUS_CRC = static_cast<USBD_STATUS>(0xC0000001);
constexpr USBD_STATUS USBD_STATUS_STALL_PID = static_cast<USBD_STATUS>(0xC0000004);
constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = static_cast<USBD_STATUS>(0xC0000005);
constexpr USBD_STATUS USBD_STATUS_ERROR_SHORT_TRANSFER = static_cast<USBD_STATUS>(0xC0000900);
constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = static_cast<USBD_STATUS>(0x80000200);
constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = static_cast<USBD_STATUS>(0x80000300);
constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = static_cast<USBD_STATUS>(0x80000600);
constexpr USBD_STATUS USBD_STATUS_NO_BANDWIDTH = static_cast<USBD_STATUS>(0x80000700);
constexpr USBD_STATUS USBD_STATUS_CANCELED = static_cast<USBD_STATUS>(0xC0010000);
constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = static_cast<USBD_STATUS>(0xC0007000);
inline bool USBD_SUCCESS(USBD_STATUS s) { return s >= 0; }
inline bool USBD_ERROR(USBD_STATUS s) { return s < 0; }

// --- interface and pipe records ---------------------------------------------

using USBD_PIPE_HANDLE = PVOID;
using USBD_CONFIGURATION_HANDLE = PVOID;
using USBD_INTERFACE_HANDLE = PVOID;

enum USBD_PIPE_TYPE { UsbdPipeTypeControl = 0, UsbdPipeTypeIsochronous = 1, UsbdPipeTypeBulk = 2, UsbdPipeTypeInterrupt = 3 };

struct USBD_PIPE_INFORMATION {
  USHORT MaximumPacketSize;
  UCHAR EndpointAddress;
  UCHAR Interval;
  USBD_PIPE_TYPE PipeType;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG MaximumTransferSize;
  ULONG PipeFlags;
};

struct USBD_INTERFACE_INFORMATION {
  USHORT Length;  // of the whole record, pipes included
  UCHAR InterfaceNumber;
  UCHAR AlternateSetting;
  UCHAR Class;
  UCHAR SubClass;
  UCHAR Protocol;
  UCHAR Reserved;
  USBD_INTERFACE_HANDLE InterfaceHandle;
  ULONG NumberOfPipes;
  USBD_PIPE_INFORMATION Pipes[1];
};

constexpr ULONG GET_USBD_INTERFACE_SIZE(ULONG endpoints) {
  return static_cast<ULONG>(sizeof(USBD_INTERFACE_INFORMATION) + sizeof(USBD_PIPE_INFORMATION) * endpoints -
                            sizeof(USBD_PIPE_INFORMATION));
}

struct USBD_INTERFACE_LIST_ENTRY {
  USB_INTERFACE_DESCRIPTOR* InterfaceDescriptor;
  USBD_INTERFACE_INFORMATION* Interface;
};

struct USBD_VERSION_INFORMATION {
  ULONG USBDI_Version;
  ULONG Supported_USB_Version;
};

// --- request blocks -----------------------------------------------------------

constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr USHORT URB_FUNCTION_SELECT_INTERFACE = 0x0001;
constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 0x0017;
constexpr USHORT URB_FUNCTION_VENDOR_INTERFACE = 0x0018;
constexpr USHORT URB_FUNCTION_VENDOR_ENDPOINT = 0x0019;
constexpr USHORT URB_FUNCTION_CLASS_DEVICE = 0x001A;
constexpr USHORT URB_FUNCTION_CLASS_INTERFACE = 0x001B;
constexpr USHORT URB_FUNCTION_CLASS_ENDPOINT = 0x001C;
constexpr USHORT URB_FUNCTION_RESET_PIPE = 0x001E;
constexpr USHORT URB_FUNCTION_CLASS_OTHER = 0x001F;
constexpr USHORT URB_FUNCTION_VENDOR_OTHER = 0x0020;

constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 0x01;
constexpr ULONG USBD_SHORT_TRANSFER_OK = 0x02;

constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = 0x220003;
constexpr ULONG IOCTL_INTERNAL_USB_RESET_PORT = 0x220007;
constexpr ULONG IOCTL_INTERNAL_USB_CYCLE_PORT = 0x22001F;

struct URB_HEADER_ {
  USHORT Length;
  USHORT Function;
  USBD_STATUS Status;
  PVOID UsbdDeviceHandle;
  ULONG UsbdFlags;
};

struct URB_HCD_AREA_ {
  PVOID Reserved8[8];
};

struct URB_SELECT_CONFIGURATION_ {
  URB_HEADER_ Hdr;
  USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor;  // null: unconfigure
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USBD_INTERFACE_INFORMATION Interface;  // first of the interface records
};

struct URB_SELECT_INTERFACE_ {
  URB_HEADER_ Hdr;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USBD_INTERFACE_INFORMATION Interface;
};

struct URB_PIPE_REQUEST_ {
  URB_HEADER_ Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG Reserved;
};

struct URB_BULK_OR_INTERRUPT_TRANSFER_ {
  URB_HEADER_ Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;  // in: requested; out: moved
  PVOID TransferBuffer;
  MDL* TransferBufferMDL;
  union URB* UrbLink;
  URB_HCD_AREA_ hca;
};

struct URB_CONTROL_DESCRIPTOR_REQUEST_ {
  URB_HEADER_ Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  MDL* TransferBufferMDL;
  union URB* UrbLink;
  URB_HCD_AREA_ hca;
  USHORT Reserved1;
  UCHAR Index;
  UCHAR DescriptorType;
  USHORT LanguageId;
  USHORT Reserved2;
};

struct URB_CONTROL_VENDOR_OR_CLASS_REQUEST_ {
  URB_HEADER_ Hdr;
  PVOID Reserved;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  MDL* TransferBufferMDL;
  union URB* UrbLink;
  URB_HCD_AREA_ hca;
  UCHAR RequestTypeReservedBits;
  UCHAR Request;
  USHORT Value;
  USHORT Index;
  USHORT Reserved1;
};

union URB {
  URB_HEADER_ UrbHeader;
  URB_SELECT_CONFIGURATION_ UrbSelectConfiguration;
  URB_SELECT_INTERFACE_ UrbSelectInterface;
  URB_PIPE_REQUEST_ UrbPipeRequest;
  URB_BULK_OR_INTERRUPT_TRANSFER_ UrbBulkOrInterruptTransfer;
  URB_CONTROL_DESCRIPTOR_REQUEST_ UrbControlDescriptorRequest;
  URB_CONTROL_VENDOR_OR_CLASS_REQUEST_ UrbControlVendorClassRequest;
};

constexpr ULONG GET_SELECT_INTERFACE_REQUEST_SIZE(ULONG endpoints) {
  return static_cast<ULONG>(sizeof(URB_SELECT_INTERFACE_) + sizeof(USBD_PIPE_INFORMATION) * endpoints -
                            sizeof(USBD_PIPE_INFORMATION));
}

// Fills a descriptor request block (the caller zeroes or allocates it).
void UsbBuildGetDescriptorRequest(URB* urb, USHORT length, UCHAR descriptorType, UCHAR index, USHORT languageId,
                                  PVOID transferBuffer, MDL* transferBufferMdl, ULONG transferBufferLength,
                                  URB* link);
void UsbBuildInterruptOrBulkTransferRequest(URB* urb, USHORT length, USBD_PIPE_HANDLE pipe, PVOID transferBuffer,
                                            MDL* transferBufferMdl, ULONG transferBufferLength, ULONG flags,
                                            URB* link);
void UsbBuildVendorRequest(URB* urb, USHORT function, USHORT length, ULONG flags, UCHAR reservedBits,
                           UCHAR request, USHORT value, USHORT index, PVOID transferBuffer,
                           MDL* transferBufferMdl, ULONG transferBufferLength, URB* link);

// Checks a configuration descriptor received into a buffer: every descriptor
// has bLength of at least 2 and ends within min(wTotalLength, received); the
// header is complete; wTotalLength does not exceed what was received; every
// interface's endpoints follow it within that end. Returns USBD_STATUS_SUCCESS
// or USBD_STATUS_INVALID_PARAMETER.
USBD_STATUS USBD_ValidateConfigurationDescriptor(const USB_CONFIGURATION_DESCRIPTOR* descriptor, ULONG received);

// Finds an interface descriptor at or after start, within wTotalLength; -1 in
// a search key means "any". Stops at a malformed descriptor. Call it only on a
// descriptor that passed USBD_ValidateConfigurationDescriptor.
USB_INTERFACE_DESCRIPTOR* USBD_ParseConfigurationDescriptorEx(USB_CONFIGURATION_DESCRIPTOR* descriptor, PVOID start,
                                                              LONG interfaceNumber, LONG alternateSetting,
                                                              LONG interfaceClass, LONG interfaceSubClass,
                                                              LONG interfaceProtocol);
// Builds a SELECT_CONFIGURATION request block from the pool (free it with
// ExFreePool) for the interfaces of list (ended by a null descriptor), and
// points each entry's Interface at its record in the block. Null on failure.
URB* USBD_CreateConfigurationRequestEx(USB_CONFIGURATION_DESCRIPTOR* descriptor, USBD_INTERFACE_LIST_ENTRY* list);
void USBD_GetUSBDIVersion(USBD_VERSION_INFORMATION* version);

// Test access: the USBDI version the bus reports (default 0x600).
namespace UsbdVersion {
void set(ULONG version);
}

}  // namespace kwdm
