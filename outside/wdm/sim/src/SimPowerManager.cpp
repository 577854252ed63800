/*
 * Sends power requests to the device stack of an id held by the PnP manager. The short methods
 * differ in the minor code, in the member of the POWER_STATE union they fill and in the type that
 * goes with it; one common send carries them.
 */
#include "usbsim/SimPowerManager.h"

#include "StackCall.h"

using namespace kwdm;

namespace usbsim {

NTSTATUS SimPowerManager::setSystemPower(int id, SYSTEM_POWER_STATE state) {
  POWER_STATE s;
  s.SystemState = state;
  return send(id, IRP_MN_SET_POWER, SystemPowerState, s);
}
NTSTATUS SimPowerManager::querySystemPower(int id, SYSTEM_POWER_STATE state) {
  POWER_STATE s;
  s.SystemState = state;
  return send(id, IRP_MN_QUERY_POWER, SystemPowerState, s);
}
NTSTATUS SimPowerManager::setDevicePower(int id, DEVICE_POWER_STATE state) {
  POWER_STATE s;
  s.DeviceState = state;
  return send(id, IRP_MN_SET_POWER, DevicePowerState, s);
}
NTSTATUS SimPowerManager::queryDevicePower(int id, DEVICE_POWER_STATE state) {
  POWER_STATE s;
  s.DeviceState = state;
  return send(id, IRP_MN_QUERY_POWER, DevicePowerState, s);
}
NTSTATUS SimPowerManager::waitWake(int id) {
  POWER_STATE s;
  s.SystemState = PowerSystemWorking;
  return send(id, IRP_MN_WAIT_WAKE, SystemPowerState, s);
}

// The type tells a driver which union member is valid, so type and state must agree. An unknown or
// removed id gives STATUS_NO_SUCH_DEVICE and sends nothing.
NTSTATUS SimPowerManager::send(int id, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state) {
  DEVICE_OBJECT* pdo = pnp_.pdo(id);
  if (pdo == nullptr) return STATUS_NO_SUCH_DEVICE;
  NTSTATUS status = callStackAndWait(pdo, IRP_MJ_POWER, minor, [type, state](IO_STACK_LOCATION* next) {
    next->Parameters.Power.Type = type;
    next->Parameters.Power.State = state;
    next->Parameters.Power.ShutdownType = PowerActionSleep;
  });
  // The status was taken before draining, so work run by drain() does not change it.
  if (drain_) PowerManager::drain();
  return status;
}

}  // namespace usbsim
