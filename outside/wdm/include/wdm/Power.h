// Power states and the power manager's calls. The power manager delivers the
// device power requests that drivers ask for on its own worker thread.
#pragma once

#include "wdm/Types.h"

namespace kwdm {

struct DEVICE_OBJECT;
struct IRP;
struct IO_STATUS_BLOCK;

// A lower number is a more powered state in both.
enum SYSTEM_POWER_STATE {
  PowerSystemUnspecified = 0,
  PowerSystemWorking = 1,  // S0
  PowerSystemSleeping1 = 2,
  PowerSystemSleeping2 = 3,
  PowerSystemSleeping3 = 4,
  PowerSystemHibernate = 5,
  PowerSystemShutdown = 6,
  PowerSystemMaximum = 7
};
enum DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  PowerDeviceD0 = 1,
  PowerDeviceD1 = 2,
  PowerDeviceD2 = 3,
  PowerDeviceD3 = 4,
  PowerDeviceMaximum = 5
};
enum POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 };
union POWER_STATE {
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
};
enum POWER_ACTION { PowerActionNone = 0, PowerActionSleep = 2, PowerActionShutdown = 5 };

constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
constexpr UCHAR IRP_MN_POWER_SEQUENCE = 0x01;
constexpr UCHAR IRP_MN_SET_POWER = 0x02;
constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

using PREQUEST_POWER_COMPLETE = void (*)(DEVICE_OBJECT* device, UCHAR minor, POWER_STATE state, PVOID context,
                                         IO_STATUS_BLOCK* ioStatus);

// Records the state with the power manager; returns the previous one.
POWER_STATE PoSetPowerState(DEVICE_OBJECT* device, POWER_STATE_TYPE type, POWER_STATE state);
// Lets the power manager send the next power request of the device's stack.
void PoStartNextPowerIrp(IRP* irp);
NTSTATUS PoCallDriver(DEVICE_OBJECT* device, IRP* irp);
// Sends a device power request (set or query, or wait-wake) to the top of the
// stack of pdo, on the power manager's worker thread, and calls complete with
// its outcome there. Returns STATUS_PENDING when it was queued.
NTSTATUS PoRequestPowerIrp(DEVICE_OBJECT* pdo, UCHAR minor, POWER_STATE state, PREQUEST_POWER_COMPLETE complete,
                           PVOID context, IRP** irpOut);

// Test access to the power manager.
namespace PowerManager {
struct Record {
  DEVICE_OBJECT* device;
  POWER_STATE_TYPE type;
  POWER_STATE state;
};
// Deliver requested power IRPs inline in PoRequestPowerIrp (true) or on the worker (false, default).
void setInline(bool inlineDelivery);
// Makes the next PoRequestPowerIrp calls fail with status (STATUS_SUCCESS: no fault).
void failRequests(NTSTATUS status);
// Waits until the worker has delivered every queued request.
void drain();
// How often PoStartNextPowerIrp was called for IRPs sent to device.
int startNextCount(DEVICE_OBJECT* device);
// Every PoSetPowerState call so far, oldest first; clear() forgets them.
int setPowerStateCount();
Record setPowerStateRecord(int index);
void clear();
}  // namespace PowerManager

}  // namespace kwdm
