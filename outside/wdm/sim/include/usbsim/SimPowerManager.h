// The simulated power manager's side that starts transitions: it sends system
// and device power requests to the top of a device's stack and waits for each
// to complete (device power requests that drivers ask for are delivered by
// the kernel layer's power worker). Not thread-safe; one caller at a time.
#pragma once

#include "usbsim/SimPnpManager.h"

namespace usbsim {

class SimPowerManager {
 public:
  explicit SimPowerManager(SimPnpManager& pnp) : pnp_(pnp) {}

  kwdm::NTSTATUS setSystemPower(int id, kwdm::SYSTEM_POWER_STATE state);
  kwdm::NTSTATUS querySystemPower(int id, kwdm::SYSTEM_POWER_STATE state);
  kwdm::NTSTATUS setDevicePower(int id, kwdm::DEVICE_POWER_STATE state);
  kwdm::NTSTATUS queryDevicePower(int id, kwdm::DEVICE_POWER_STATE state);
  kwdm::NTSTATUS waitWake(int id);
  // After each request, wait until the power worker is idle (default true).
  // Off for requests sent from inside the bus while the worker is busy.
  void setDrainAfterEach(bool drain) { drain_ = drain; }

 private:
  kwdm::NTSTATUS send(int id, kwdm::UCHAR minor, kwdm::POWER_STATE_TYPE type, kwdm::POWER_STATE state);
  SimPnpManager& pnp_;
  bool drain_ = true;
};

}  // namespace usbsim
