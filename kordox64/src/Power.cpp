// Power requests: set-power and query-power run through a table-driven state
// machine that orders passing the request down against asking the power
// manager for the matching device power request. Steps of one request run
// one after another (dispatch, then completion routines on whatever thread
// completes); the context lives from arrival to finish.
#include <string.h>

#include "Driver.h"

namespace kordox64 {

namespace {

struct PowerContext {
  DeviceExtension* Extension;
  IRP* Irp;
  LONG State;
  NTSTATUS Status;                  // of the last completed step
  DEVICE_POWER_STATE DeviceState;   // to request for a system request
  UCHAR MinorFunction;              // for the device power request
};

enum PowerEvent { kArrived = 0, kPassedDownCompleted = 1, kDeviceRequestCompleted = 2 };

// State x event -> action; 0 means not expected.
const UCHAR kTransitions[13][3] = {
    {1, 0, 0},   // 0 new request
    {0, 4, 0},   // 1 system power-up, passed down
    {0, 0, 10},  // 2 system power-up, device request pending
    {0, 0, 11},  // 3 system power-down, device request pending
    {0, 5, 0},   // 4 system power-down, passed down
    {0, 12, 0},  // 5 device power-up (set), passed down
    {0, 8, 0},   // 6 device power-down (set), passed down
    {0, 0, 14},  // 7 not entered
    {0, 0, 15},  // 8 not entered
    {0, 16, 0},  // 9 device power-up (query), passed down
    {0, 18, 0},  // 10 device power-down (query), passed down
    {0, 0, 2},   // 11 device request received
    {0, 0, 0},   // 12 finished
};

NTSTATUS RunPowerStateMachine(PowerContext* context, PowerEvent event);

NTSTATUS PowerIrpCompletion(DEVICE_OBJECT*, IRP* irp, PVOID context) {
  auto* c = static_cast<PowerContext*>(context);
  c->Status = irp->IoStatus.Status;
  return RunPowerStateMachine(c, kPassedDownCompleted);
}

void PowerRequestCompletion(DEVICE_OBJECT*, UCHAR, POWER_STATE, PVOID context, IO_STATUS_BLOCK* ioStatus) {
  auto* c = static_cast<PowerContext*>(context);
  c->Status = ioStatus->Status;
  RunPowerStateMachine(c, kDeviceRequestCompleted);
}

NTSTATUS RunPowerStateMachine(PowerContext* c, PowerEvent event) {
  DeviceExtension* ext = c->Extension;
  IRP* irp = c->Irp;
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  bool isSet = stack->MinorFunction == IRP_MN_SET_POWER;
  bool isSystem = stack->Parameters.Power.Type == SystemPowerState;
  LONG targetSystem = stack->Parameters.Power.State.SystemState;
  LONG targetDevice = stack->Parameters.Power.State.DeviceState;
  // What the caller returns: the dispatch's status, or the completion routine's.
  NTSTATUS result = event == kPassedDownCompleted ? c->Status : STATUS_SUCCESS;
  UCHAR action = kTransitions[c->State][event];
  for (;;) {
    switch (action) {
      case 0:
        return STATUS_UNSUCCESSFUL;
      case 1:
        IoMarkIrpPending(irp);
        result = STATUS_PENDING;
        InterlockedIncrement(&ext->IoCount);  // held until finish; the dispatch holds one already
        if (isSystem) {
          if (targetSystem < InterlockedRead(&ext->SystemPower)) {
            c->State = 1;
            action = 3;
          } else {
            c->State = 3;
            action = 6;
          }
        } else {
          c->State = 11;
          action = 2;
        }
        break;
      case 2:
        if (targetDevice < InterlockedRead(&ext->DevicePower)) {
          c->State = isSet ? 5 : 9;
          action = 3;
        } else {
          action = isSet ? 13 : 17;
        }
        break;
      case 3:
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, PowerIrpCompletion, c, TRUE, TRUE, TRUE);
        PoCallDriver(ext->LowerDeviceObject, irp);
        return result;  // the context may be gone already
      case 4:
        if (!NT_SUCCESS(c->Status)) {
          action = 8;
          break;
        }
        if (isSet) InterlockedExchange(&ext->SystemPower, targetSystem);
        c->State = 2;
        result = STATUS_MORE_PROCESSING_REQUIRED;  // the request stays with us
        action = 6;
        break;
      case 5:
        if (isSet) InterlockedExchange(&ext->SystemPower, targetSystem);
        action = 8;
        break;
      case 6: {
        LONG device = PowerDeviceD0;
        if (targetSystem != PowerSystemWorking) {
          device = PowerDeviceD3;
          if (targetSystem > PowerSystemUnspecified && targetSystem < PowerSystemMaximum &&
              ext->Capabilities.DeviceState[targetSystem] > device)
            device = ext->Capabilities.DeviceState[targetSystem];
        }
        c->DeviceState = static_cast<DEVICE_POWER_STATE>(device);
        c->MinorFunction = stack->MinorFunction;
        action = 7;
        break;
      }
      case 7: {
        POWER_STATE state;
        state.DeviceState = c->DeviceState;
        NTSTATUS status = PoRequestPowerIrp(ext->PhysicalDeviceObject, c->MinorFunction, state,
                                            PowerRequestCompletion, c, nullptr);
        if (NT_SUCCESS(status)) return result;  // the context belongs to the request now
        c->Status = status;
        action = 8;
        break;
      }
      case 8:  // finish
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = c->Status;
        if (event == kPassedDownCompleted && result != STATUS_MORE_PROCESSING_REQUIRED) {
          result = c->Status;  // completes on its way up
        } else {
          // At arrival, after the device request, or when a system power-up
          // that had stopped its completion cannot send its device request:
          // the request is completed here, with the stored status.
          IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        DecrementIoCount(ext->Self);
        action = 9;
        break;
      case 9:
        c->State = 12;
        ExFreePool(c);
        return result;
      case 10:
        action = 8;
        break;
      case 11:
        if (!NT_SUCCESS(c->Status)) {
          action = 8;
        } else {
          c->State = 4;
          action = 3;
        }
        break;
      case 12:
        if (NT_SUCCESS(c->Status) && isSet) InterlockedExchange(&ext->DevicePower, targetDevice);
        action = 8;
        break;
      case 13:
        action = 14;
        break;
      case 14:
        c->State = 6;
        if (targetDevice > InterlockedRead(&ext->DevicePower)) InterlockedExchange(&ext->DevicePower, targetDevice);
        action = 3;
        break;
      case 15:
      case 16:
        action = 8;
        break;
      case 17:
        c->State = 10;
        action = 3;
        break;
      case 18:
        if (c->Status == STATUS_INVALID_PARAMETER) c->Status = STATUS_SUCCESS;
        action = 8;
        break;
      default:
        return STATUS_UNSUCCESSFUL;
    }
  }
}

NTSTATUS CompleteWith(IRP* irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace

NTSTATUS DispatchPower(DEVICE_OBJECT* device, IRP* irp) {
  if (!IncrementIoCount(device)) {
    PoStartNextPowerIrp(irp);
    return CompleteWith(irp, STATUS_DELETE_PENDING);
  }
  DeviceExtension* ext = ExtensionOf(device);
  UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  NTSTATUS status;
  if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) {
    auto* context = static_cast<PowerContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PowerContext), kPoolTag));
    if (context == nullptr) {
      PoStartNextPowerIrp(irp);
      status = CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES);
    } else {
      memset(context, 0, sizeof *context);
      context->Extension = ext;
      context->Irp = irp;
      status = RunPowerStateMachine(context, kArrived);
    }
  } else {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    status = PoCallDriver(ext->LowerDeviceObject, irp);
  }
  DecrementIoCount(device);
  return status;
}

}  // namespace kordox64
