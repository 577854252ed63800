// Plug-and-play request codes and the capabilities record that the PnP
// manager's requests carry. Plain data.
#pragma once

#include "wdm/Power.h"
#include "wdm/Types.h"

namespace kwdm {

// These values are unique only among PnP requests: 0x02 is IRP_MN_REMOVE_DEVICE here but
// IRP_MN_SET_POWER in Power.h, so code must check the major function before switching on the minor
// one.
constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
constexpr UCHAR IRP_MN_QUERY_DEVICE_RELATIONS = 0x07;
constexpr UCHAR IRP_MN_QUERY_INTERFACE = 0x08;
constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
constexpr UCHAR IRP_MN_QUERY_RESOURCES = 0x0A;
constexpr UCHAR IRP_MN_QUERY_RESOURCE_REQUIREMENTS = 0x0B;
constexpr UCHAR IRP_MN_QUERY_DEVICE_TEXT = 0x0C;
constexpr UCHAR IRP_MN_FILTER_RESOURCE_REQUIREMENTS = 0x0D;
// The numbering skips 0x0E, so the codes are not a dense range to index a table with.
constexpr UCHAR IRP_MN_READ_CONFIG = 0x0F;
constexpr UCHAR IRP_MN_WRITE_CONFIG = 0x10;
constexpr UCHAR IRP_MN_EJECT = 0x11;
constexpr UCHAR IRP_MN_SET_LOCK = 0x12;
constexpr UCHAR IRP_MN_QUERY_ID = 0x13;
constexpr UCHAR IRP_MN_QUERY_PNP_DEVICE_STATE = 0x14;
constexpr UCHAR IRP_MN_QUERY_BUS_INFORMATION = 0x15;
constexpr UCHAR IRP_MN_DEVICE_USAGE_NOTIFICATION = 0x16;
constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;

// 64 bytes: what a bus driver reports about a device.
struct DEVICE_CAPABILITIES {
  USHORT Size;
  USHORT Version;
  // The ten flags and the 22 reserved bits fill exactly one ULONG; a new flag must take its bit
  // from Reserved, or the fields after it move.
  ULONG DeviceD1 : 1;
  ULONG DeviceD2 : 1;
  ULONG LockSupported : 1;
  ULONG EjectSupported : 1;
  ULONG Removable : 1;
  ULONG DockDevice : 1;
  ULONG UniqueID : 1;
  ULONG SilentInstall : 1;
  ULONG RawDeviceOK : 1;
  ULONG SurpriseRemovalOK : 1;
  ULONG Reserved : 22;
  ULONG Address;
  ULONG UINumber;
  // Indexed by SYSTEM_POWER_STATE, so entry 1 belongs to PowerSystemWorking and entry 0 to the
  // unspecified state.
  DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
  SYSTEM_POWER_STATE SystemWake;
  DEVICE_POWER_STATE DeviceWake;
  ULONG D1Latency;
  ULONG D2Latency;
  ULONG D3Latency;
};
// With 4-byte enums the sum is 4 + 4 + 8 + 7 * 4 + 8 + 12 = 64.
static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "capabilities record is 64 bytes");

}  // namespace kwdm
