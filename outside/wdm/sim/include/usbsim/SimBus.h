// The simulated USB bus driver: it owns one physical device object (PDO) per
// plugged device and carries out what function drivers send down: request
// blocks (completed at once, later on the bus worker, or only when
// cancelled), port reset and cycle, PnP and power requests. Owned by the test
// or the program that simulates the machine; outlives every PDO it created.
// Its calls are thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "usbsim/SimUsbDevice.h"
#include "wdm/Kernel.h"

namespace usbsim {

class SimBus {
 public:
  struct PowerRecord {
    kwdm::DEVICE_OBJECT* pdo;
    kwdm::UCHAR minor;
    kwdm::POWER_STATE_TYPE type;
    int state;  // SYSTEM_POWER_STATE or DEVICE_POWER_STATE
  };
  struct PortScript {
    kwdm::NTSTATUS status = kwdm::STATUS_SUCCESS;
    Completion completion = Completion::Now;
  };

  SimBus();
  ~SimBus();
  SimBus(const SimBus&) = delete;
  SimBus& operator=(const SimBus&) = delete;

  // A PDO for the device, named "\Device\USBPDO-k"; null when out of memory.
  kwdm::DEVICE_OBJECT* createPdo(std::shared_ptr<SimUsbDevice> device);
  // Deletes a PDO once its stack has been torn down.
  void deletePdo(kwdm::DEVICE_OBJECT* pdo);

  // Scripts: a PnP minor code's status, a power request's status, port requests.
  void setPnpStatus(kwdm::UCHAR minor, kwdm::NTSTATUS status);
  void setPowerStatus(kwdm::UCHAR minor, kwdm::POWER_STATE_TYPE type, int state, kwdm::NTSTATUS status);
  void setPortScript(kwdm::ULONG ioctl, PortScript script);
  // Called inside the PDO's power dispatch, before it completes the request.
  void setPowerHook(std::function<void(const PowerRecord&)> hook);
  void clearScripts();

  std::vector<PowerRecord> powerRecords() const;
  void clearPowerRecords();
  int portRequests(kwdm::ULONG ioctl) const;
  int cancelledUrbs() const;
  // Length field of the last pipe request (reset or abort) the bus received.
  int lastPipeRequestLength() const;
  // Request blocks waiting in the bus (Later or Never).
  size_t pendingUrbs() const;
  // Waits until pendingUrbs() reaches n (true) or about 10 s pass (false).
  bool waitForPending(size_t n) const;

 private:
  struct Pdo;
  struct Pending;
  static kwdm::NTSTATUS dispatchInternal(kwdm::DEVICE_OBJECT* device, kwdm::IRP* irp);
  static kwdm::NTSTATUS dispatchPnp(kwdm::DEVICE_OBJECT* device, kwdm::IRP* irp);
  static kwdm::NTSTATUS dispatchPower(kwdm::DEVICE_OBJECT* device, kwdm::IRP* irp);
  static kwdm::NTSTATUS dispatchOther(kwdm::DEVICE_OBJECT* device, kwdm::IRP* irp);
  static kwdm::NTSTATUS driverEntry(kwdm::DRIVER_OBJECT* driver, kwdm::UNICODE_STRING* path);
  static void cancelRoutine(kwdm::DEVICE_OBJECT* device, kwdm::IRP* irp);
  static Pdo* pdoOf(kwdm::DEVICE_OBJECT* device);

  kwdm::NTSTATUS submitUrb(Pdo& pdo, kwdm::IRP* irp, kwdm::URB* urb);
  kwdm::NTSTATUS portRequest(Pdo& pdo, kwdm::IRP* irp, kwdm::ULONG ioctl);
  // Carries out a transfer's outcome on the URB; returns the IRP status.
  kwdm::NTSTATUS finish(Pdo& pdo, kwdm::URB* urb, const Reply& reply);
  kwdm::NTSTATUS pend(Pdo& pdo, kwdm::IRP* irp, kwdm::URB* urb, const Reply& reply);
  void cancelPending(Pdo& pdo, kwdm::USBD_PIPE_HANDLE pipe /* null: all */);
  void completeCancelled(std::unique_ptr<Pending> p);
  void workerLoop();

  kwdm::DRIVER_OBJECT* driver_ = nullptr;
  mutable std::mutex lock_;  // guards the members below and every Pdo's mutable state
  mutable std::condition_variable changed_;
  std::map<kwdm::DEVICE_OBJECT*, std::unique_ptr<Pdo>> pdos_;
  std::vector<std::unique_ptr<Pending>> pending_;
  std::map<kwdm::UCHAR, kwdm::NTSTATUS> pnpStatus_;
  std::map<std::pair<int, int>, kwdm::NTSTATUS> powerStatus_;  // (minor << 8 | type, state)
  std::map<kwdm::ULONG, PortScript> portScripts_;
  std::map<kwdm::ULONG, int> portCounts_;
  std::function<void(const PowerRecord&)> powerHook_;
  std::vector<PowerRecord> powerRecords_;
  int cancelled_ = 0;
  int lastPipeRequestLength_ = 0;
  int nextPdo_ = 0;
  uintptr_t nextHandle_ = 0x1000;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace usbsim
