// The simulated PnP manager: loads one function driver, plugs simulated USB
// devices into the bus (PDO, AddDevice, start, capabilities) and sends the PnP
// requests of a device's life to the top of its stack, waiting for each.
// Owned by the test or program; not thread-safe (the PnP manager serialises a
// device's PnP requests, and so must its caller).
#pragma once

#include <memory>
#include <vector>

#include "usbsim/SimBus.h"

namespace usbsim {

class SimPnpManager {
 public:
  struct Plugged {
    int id;                        // -1 when AddDevice failed
    kwdm::NTSTATUS addStatus;
    kwdm::NTSTATUS startStatus;
  };

  explicit SimPnpManager(SimBus& bus);
  // Removes every device still present, then unloads the driver.
  ~SimPnpManager();
  SimPnpManager(const SimPnpManager&) = delete;
  SimPnpManager& operator=(const SimPnpManager&) = delete;

  kwdm::NTSTATUS loadDriver(kwdm::PDRIVER_INITIALIZE entry);
  kwdm::DRIVER_OBJECT* driver() const { return driver_; }

  // Creates the PDO, calls AddDevice, then sends START and QUERY_CAPABILITIES.
  // A failed start is left for the caller to follow with remove(), as Windows does.
  Plugged plug(std::shared_ptr<SimUsbDevice> device);

  kwdm::NTSTATUS start(int id) { return send(id, kwdm::IRP_MN_START_DEVICE); }
  kwdm::NTSTATUS queryStop(int id) { return send(id, kwdm::IRP_MN_QUERY_STOP_DEVICE); }
  kwdm::NTSTATUS cancelStop(int id) { return send(id, kwdm::IRP_MN_CANCEL_STOP_DEVICE); }
  kwdm::NTSTATUS stop(int id) { return send(id, kwdm::IRP_MN_STOP_DEVICE); }
  kwdm::NTSTATUS queryRemove(int id) { return send(id, kwdm::IRP_MN_QUERY_REMOVE_DEVICE); }
  kwdm::NTSTATUS cancelRemove(int id) { return send(id, kwdm::IRP_MN_CANCEL_REMOVE_DEVICE); }
  kwdm::NTSTATUS queryCapabilities(int id, kwdm::DEVICE_CAPABILITIES* caps);
  // SURPRISE_REMOVAL only; the REMOVE follows when the caller calls remove().
  kwdm::NTSTATUS surpriseRemove(int id) { return send(id, kwdm::IRP_MN_SURPRISE_REMOVAL); }
  // REMOVE_DEVICE, then the bus deletes the PDO.
  kwdm::NTSTATUS remove(int id);
  // Any PnP minor code.
  kwdm::NTSTATUS send(int id, kwdm::UCHAR minor);

  kwdm::DEVICE_OBJECT* pdo(int id) const;
  // The function driver's device object of the device (the one on the PDO).
  kwdm::DEVICE_OBJECT* fdo(int id) const;
  SimBus& bus() { return bus_; }

 private:
  kwdm::NTSTATUS sendIrp(int id, kwdm::UCHAR minor, kwdm::DEVICE_CAPABILITIES* caps);
  SimBus& bus_;
  kwdm::DRIVER_OBJECT* driver_ = nullptr;
  std::vector<kwdm::DEVICE_OBJECT*> pdos_;  // by id; null once removed
};

}  // namespace usbsim
