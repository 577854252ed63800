/*
 * Plays the part of the PnP manager for simulated USB devices: it calls the driver's AddDevice for
 * a new PDO, starts the device and sends it further PnP requests. An id is an index into pdos_;
 * removal leaves a null there, so ids are not reused. A driver has to be loaded before the first
 * device is plugged in.
 */
#include "usbsim/SimPnpManager.h"

#include <cstring>

#include "StackCall.h"

using namespace kwdm;

namespace usbsim {

SimPnpManager::SimPnpManager(SimBus& bus) : bus_(bus) {}

SimPnpManager::~SimPnpManager() {
  // The devices go first, as their removal still needs the driver that is deleted below.
  for (size_t id = 0; id < pdos_.size(); ++id)
    if (pdos_[id] != nullptr) remove(static_cast<int>(id));
  if (driver_ != nullptr) IoDeleteDriver(driver_);
}

NTSTATUS SimPnpManager::loadDriver(PDRIVER_INITIALIZE entry) {
  return IoCreateDriver(u"\\Driver\\function", entry, &driver_);
}

// An AddDevice failure deletes the PDO and gives id -1. A failed start keeps the device listed, so
// it can still be removed by its id.
SimPnpManager::Plugged SimPnpManager::plug(std::shared_ptr<SimUsbDevice> device) {
  DEVICE_OBJECT* pdo = bus_.createPdo(std::move(device));
  if (pdo == nullptr) return Plugged{-1, STATUS_INSUFFICIENT_RESOURCES, STATUS_UNSUCCESSFUL};
  NTSTATUS added = driver_->DriverExtension->AddDevice(driver_, pdo);
  if (!NT_SUCCESS(added)) {
    bus_.deletePdo(pdo);
    return Plugged{-1, added, STATUS_UNSUCCESSFUL};
  }
  pdos_.push_back(pdo);
  int id = static_cast<int>(pdos_.size() - 1);
  NTSTATUS started = start(id);
  if (NT_SUCCESS(started)) {
    DEVICE_CAPABILITIES caps;
    queryCapabilities(id, &caps);
  }
  return Plugged{id, added, started};
}

NTSTATUS SimPnpManager::queryCapabilities(int id, DEVICE_CAPABILITIES* caps) {
  std::memset(caps, 0, sizeof *caps);
  caps->Size = sizeof *caps;
  caps->Version = 1;
  // In WDM, all bits set in Address and UINumber mean unknown, which is what remains if no driver
  // fills them in.
  caps->Address = 0xFFFFFFFF;
  caps->UINumber = 0xFFFFFFFF;
  return sendIrp(id, IRP_MN_QUERY_CAPABILITIES, caps);
}

NTSTATUS SimPnpManager::send(int id, UCHAR minor) {
  if (minor == IRP_MN_QUERY_CAPABILITIES) {
    DEVICE_CAPABILITIES caps;
    return queryCapabilities(id, &caps);
  }
  return sendIrp(id, minor, nullptr);
}

NTSTATUS SimPnpManager::sendIrp(int id, UCHAR minor, DEVICE_CAPABILITIES* caps) {
  DEVICE_OBJECT* pdo = this->pdo(id);
  if (pdo == nullptr) return STATUS_NO_SUCH_DEVICE;
  return callStackAndWait(pdo, IRP_MJ_PNP, minor, [caps](IO_STACK_LOCATION* next) {
    next->Parameters.DeviceCapabilities.Capabilities = caps;
  });
}

NTSTATUS SimPnpManager::remove(int id) {
  DEVICE_OBJECT* pdo = this->pdo(id);
  if (pdo == nullptr) return STATUS_NO_SUCH_DEVICE;
  NTSTATUS status = sendIrp(id, IRP_MN_REMOVE_DEVICE, nullptr);
  // Done whatever the status was, since the PDO is deleted next and must not be found again.
  pdos_[static_cast<size_t>(id)] = nullptr;
  bus_.deletePdo(pdo);
  return status;
}

DEVICE_OBJECT* SimPnpManager::pdo(int id) const {
  if (id < 0 || static_cast<size_t>(id) >= pdos_.size()) return nullptr;
  return pdos_[static_cast<size_t>(id)];
}

DEVICE_OBJECT* SimPnpManager::fdo(int id) const {
  DEVICE_OBJECT* p = pdo(id);
  return p != nullptr ? p->AttachedDevice : nullptr;
}

}  // namespace usbsim
