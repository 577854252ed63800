// The power manager's calls. Requested device power IRPs are delivered by one
// worker thread (or inline, when a test asks), as the system does.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "wdm/Io.h"

namespace kwdm {
namespace {

// Turns a device power request into an IRP sent to the top of the device's stack, and reports the
// result through the requester's callback. PoRequestPowerIrp builds the IRP and a pool record,
// then sends it inline or queues it for the worker; requestDone runs on completion and releases
// all that was taken. The test settings and the worker's queue have separate locks, and neither is
// held while a driver is called, so drivers may request more power IRPs from their handlers.
constexpr ULONG kRequestTag = PoolTag('P', 'o', 'R', 'q');

struct PowerRequest {
  DEVICE_OBJECT* pdo;
  DEVICE_OBJECT* top;  // referenced until the request has completed
  UCHAR minor;
  POWER_STATE state;
  PREQUEST_POWER_COMPLETE complete;
  PVOID context;
};

// Holds no reference of its own; the PowerRequest attached to the IRP keeps top alive.
struct Delivery {
  IRP* irp;
  DEVICE_OBJECT* top;
};

// The worker: serves queued deliveries until the process ends.
class Worker {
 public:
  Worker() = default;
  // Deliveries already queued are still sent before the join returns, since run() leaves only once
  // the queue is empty.
  ~Worker() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void post(const Delivery& d) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // The thread starts with the first post; the lock keeps two first posters from both starting
      // one.
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      queue_.push_back(d);
    }
    changed_.notify_all();
  }
  // Waits for an empty queue and for the current IoCallDriver to return. It must not be called
  // from within a delivery, where busy_ stays true. An IRP a driver has left pending is not waited
  // for.
  void drain() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return queue_.empty() && !busy_; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      changed_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Delivery d = queue_.front();
      queue_.pop_front();
      busy_ = true;
      // Unlocked so that the driver can post further requests during the call; busy_ keeps drain()
      // waiting meanwhile.
      guard.unlock();
      IoCallDriver(d.top, d.irp);
      guard.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }
  std::mutex lock_;  // guards queue_, busy_, stopping_ and thread_ start
  std::condition_variable changed_;
  std::deque<Delivery> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

struct PowerState {
  std::mutex lock;  // guards the members below
  bool inlineDelivery = false;
  NTSTATUS fault = STATUS_SUCCESS;
  std::vector<PowerManager::Record> records;
};

PowerState& powerState() {
  static PowerState* s = new PowerState;
  return *s;
}

Worker& worker() {
  static Worker w;
  return w;
}

// Calls back first, while the request record is still valid, then releases the record, the IRP and
// the device reference.
NTSTATUS requestDone(DEVICE_OBJECT*, IRP* irp, PVOID context) {
  auto* r = static_cast<PowerRequest*>(context);
  IO_STATUS_BLOCK status = irp->IoStatus;
  r->complete(r->pdo, r->minor, r->state, r->context, &status);
  // Saved because r is freed before the reference is dropped.
  DEVICE_OBJECT* top = r->top;
  ExFreePool(r);
  IoFreeIrp(irp);
  ObDereferenceObject(top);
  // Stops completion processing from touching the IRP, which is already freed.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

POWER_STATE PoSetPowerState(DEVICE_OBJECT* device, POWER_STATE_TYPE type, POWER_STATE state) {
  PowerState& s = powerState();
  std::lock_guard<std::mutex> guard(s.lock);
  s.records.push_back(PowerManager::Record{device, type, state});
  return state;
}

// Counts against the device of the current stack location, so call it before moving the IRP on to
// the next driver.
void PoStartNextPowerIrp(IRP* irp) {
  DEVICE_OBJECT* device = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
  if (device != nullptr) InterlockedIncrement(&device->PowerStarts_);
}

NTSTATUS PoCallDriver(DEVICE_OBJECT* device, IRP* irp) { return IoCallDriver(device, irp); }

NTSTATUS PoRequestPowerIrp(DEVICE_OBJECT* pdo, UCHAR minor, POWER_STATE state, PREQUEST_POWER_COMPLETE complete,
                           PVOID context, IRP** irpOut) {
  if (irpOut != nullptr) *irpOut = nullptr;
  bool inlineDelivery;
  {
    PowerState& s = powerState();
    std::lock_guard<std::mutex> guard(s.lock);
    // An injected fault returns before anything is allocated, and the callback is not run.
    if (s.fault != STATUS_SUCCESS) return s.fault;
    inlineDelivery = s.inlineDelivery;
  }
  DEVICE_OBJECT* top = IoGetAttachedDeviceReference(pdo);
  IRP* irp = IoAllocateIrp(top->StackSize, FALSE);
  auto* r = static_cast<PowerRequest*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PowerRequest), kRequestTag));
  // Either allocation can fail alone, so each is released only if it succeeded.
  if (irp == nullptr || r == nullptr) {
    if (r != nullptr) ExFreePool(r);
    if (irp != nullptr) IoFreeIrp(irp);
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *r = PowerRequest{pdo, top, minor, state, complete, context};
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = minor;
  next->Parameters.Power.Type = DevicePowerState;
  next->Parameters.Power.State = state;
  // The result the requester sees if no driver sets a status.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  IoSetCompletionRoutine(irp, requestDone, r, TRUE, TRUE, TRUE);
  // Once handed over, the IRP and r may already be freed, so neither is touched again.
  if (inlineDelivery)
    IoCallDriver(top, irp);
  else
    worker().post(Delivery{irp, top});
  return STATUS_PENDING;
}

namespace PowerManager {
void setInline(bool inlineDelivery) {
  PowerState& s = powerState();
  std::lock_guard<std::mutex> guard(s.lock);
  s.inlineDelivery = inlineDelivery;
}
void failRequests(NTSTATUS status) {
  PowerState& s = powerState();
  std::lock_guard<std::mutex> guard(s.lock);
  s.fault = status;
}
void drain() { worker().drain(); }
int startNextCount(DEVICE_OBJECT* device) { return InterlockedRead(&device->PowerStarts_); }
int setPowerStateCount() {
  PowerState& s = powerState();
  std::lock_guard<std::mutex> guard(s.lock);
  return static_cast<int>(s.records.size());
}
// at() throws for an index outside the recorded range, negative ones included.
Record setPowerStateRecord(int index) {
  PowerState& s = powerState();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.records.at(static_cast<size_t>(index));
}
// Leaves queued deliveries and each device's PowerStarts_ count alone; call drain() first for a
// quiet start.
void clear() {
  PowerState& s = powerState();
  std::lock_guard<std::mutex> guard(s.lock);
  s.records.clear();
  s.fault = STATUS_SUCCESS;
  s.inlineDelivery = false;
}
}  // namespace PowerManager

}  // namespace kwdm
