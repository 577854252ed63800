#include "usbsim/SimPowerManager.h"

using namespace kwdm;

namespace usbsim {

namespace {
NTSTATUS signalDone(DEVICE_OBJECT*, IRP*, PVOID context) {
  KeSetEvent(static_cast<KEVENT*>(context), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}
}  // namespace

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

NTSTATUS SimPowerManager::send(int id, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state) {
  DEVICE_OBJECT* pdo = pnp_.pdo(id);
  if (pdo == nullptr) return STATUS_NO_SUCH_DEVICE;
  DEVICE_OBJECT* top = IoGetAttachedDeviceReference(pdo);
  IRP* irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp == nullptr) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = minor;
  next->Parameters.Power.Type = type;
  next->Parameters.Power.State = state;
  next->Parameters.Power.ShutdownType = PowerActionSleep;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  IoSetCompletionRoutine(irp, signalDone, &done, TRUE, TRUE, TRUE);
  PoCallDriver(top, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  ObDereferenceObject(top);
  if (drain_) PowerManager::drain();
  return status;
}

}  // namespace usbsim
