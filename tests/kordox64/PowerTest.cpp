// Power handling: the order in which the bus sees system and device power
// requests, the states the driver keeps, and the final status of each
// request the power manager sent. Every case runs with the requested device
// power IRPs delivered on the power manager's worker and inline.
#include <atomic>
#include <chrono>
#include <thread>

#include "BlockedThread.h"
#include "DriverFixture.h"

using namespace kordotest;
using namespace kwdm;
namespace k = kordox64;
using Record = usbsim::SimBus::PowerRecord;

namespace {

// Drives one scripted USB device through a simulated power manager and checks the driver from
// three sides: the requests the bus recorded, the states read through Inspect, and the status
// handed back to the caller. SetUp plugs the device in and empties the bus records, so a case
// starts with the device working and nothing seen. Most failure cases script a bus status first,
// then send a request; a hook on the bus looks at the driver while a request is still under way.
class Power : public DriverTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // True means inline delivery and false the worker, matching the names given where the suite is
    // instantiated.
    PowerManager::setInline(GetParam());
    id_ = plug(std::make_shared<usbsim::ScriptedDevice>());
    fdo_ = pnp_->fdo(id_);
    power_ = std::make_unique<usbsim::SimPowerManager>(*pnp_);
    // Requests recorded while the device was plugged in would otherwise stand in front of the
    // case's own in seen().
    bus_->clearPowerRecords();
  }
  void TearDown() override {
    // The power manager was built on *pnp_, so it goes before the base class tears the fixture
    // down.
    power_.reset();
    DriverTest::TearDown();
  }
  // (minor, type, state) of what the bus saw, oldest first.
  std::vector<std::tuple<int, int, int>> seen() const {
    // The third number is a system or a device state depending on the second, so the two must be
    // read together.
    std::vector<std::tuple<int, int, int>> out;
    for (const Record& r : bus_->powerRecords()) out.emplace_back(r.minor, r.type, r.state);
    return out;
  }
  int id_ = -1;
  DEVICE_OBJECT* fdo_ = nullptr;
  std::unique_ptr<usbsim::SimPowerManager> power_;
};

using Seen = std::vector<std::tuple<int, int, int>>;
constexpr int SET = IRP_MN_SET_POWER;
constexpr int QUERY = IRP_MN_QUERY_POWER;
constexpr int SYS = SystemPowerState;
constexpr int DEV = DevicePowerState;

TEST_P(Power, SleepAsksForD3BeforePassingTheSystemRequestDown) {
  // The count may already have moved during start-up, so only the difference over the case is
  // compared.
  int startsBefore = PowerManager::startNextCount(fdo_);
  EXPECT_EQ(power_->setSystemPower(id_, PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(seen(), (Seen{{SET, DEV, PowerDeviceD3}, {SET, SYS, PowerSystemSleeping3}}));
  EXPECT_EQ(k::Inspect::systemPowerState(fdo_), PowerSystemSleeping3);
  EXPECT_EQ(k::Inspect::devicePowerState(fdo_), PowerDeviceD3);
  EXPECT_EQ(PowerManager::startNextCount(fdo_) - startsBefore, 2);  // the system and the device request
  // With both requests finished the count is back at 1; one left over by either of them would show
  // here as a higher number.
  EXPECT_EQ(k::Inspect::ioCount(fdo_), 1);
}

TEST_P(Power, WakePassesTheSystemRequestDownThenAsksForD0) {
  ASSERT_EQ(power_->setSystemPower(id_, PowerSystemSleeping3), STATUS_SUCCESS);
  bus_->clearPowerRecords();
  EXPECT_EQ(power_->setSystemPower(id_, PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_EQ(seen(), (Seen{{SET, SYS, PowerSystemWorking}, {SET, DEV, PowerDeviceD0}}));
  EXPECT_EQ(k::Inspect::systemPowerState(fdo_), PowerSystemWorking);
  EXPECT_EQ(k::Inspect::devicePowerState(fdo_), PowerDeviceD0);
}

TEST_P(Power, WakeCompletesWithTheDeviceRequestsFailure) {
  ASSERT_EQ(power_->setSystemPower(id_, PowerSystemSleeping3), STATUS_SUCCESS);
  // The system request itself succeeds on the bus and only the D0 request that follows fails, so
  // the status checked below can only come from the device request.
  bus_->setPowerStatus(IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(power_->setSystemPower(id_, PowerSystemWorking), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(k::Inspect::devicePowerState(fdo_), PowerDeviceD3);
}

TEST_P(Power, WakeWhoseDeviceRequestCannotBeSentStillCompletes) {
  ASSERT_EQ(power_->setSystemPower(id_, PowerSystemSleeping3), STATUS_SUCCESS);
  bus_->clearPowerRecords();
  // On a wake the system request has already gone down when the device request fails to be sent,
  // hence one record; on a sleep the device request comes first, hence none.
  PowerManager::failRequests(STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(power_->setSystemPower(id_, PowerSystemWorking), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(seen(), (Seen{{SET, SYS, PowerSystemWorking}}));
  // A sleep whose device request cannot be sent never reaches the bus.
  bus_->clearPowerRecords();
  EXPECT_EQ(power_->setSystemPower(id_, PowerSystemSleeping3), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(seen().empty());
  // The setting belongs to the PowerManager class and not to this case's power_, so it is switched
  // off here.
  PowerManager::failRequests(STATUS_SUCCESS);
  EXPECT_EQ(k::Inspect::ioCount(fdo_), 1);
}

TEST_P(Power, FailedSleepLeavesTheSystemState) {
  bus_->setPowerStatus(IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(power_->setSystemPower(id_, PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(seen(), (Seen{{SET, DEV, PowerDeviceD3}}));  // the system request never went down
  EXPECT_EQ(k::Inspect::systemPowerState(fdo_), PowerSystemWorking);
}

TEST_P(Power, DevicePowerUpKeepsTheOldStateWhenTheBusFails) {
  ASSERT_EQ(power_->setDevicePower(id_, PowerDeviceD3), STATUS_SUCCESS);
  bus_->setPowerStatus(IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(power_->setDevicePower(id_, PowerDeviceD0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(k::Inspect::devicePowerState(fdo_), PowerDeviceD3);
}

TEST_P(Power, DevicePowerDownStoresTheStateBeforePassingDown) {
  // No device state has the value -1, so a hook that never ran fails the comparison. The value is
  // atomic because the hook may run on the worker thread.
  std::atomic<int> stateSeenByBus{-1};
  DEVICE_OBJECT* fdo = fdo_;
  bus_->setPowerHook([&stateSeenByBus, fdo](const Record& r) {
    if (r.type == DevicePowerState && r.minor == IRP_MN_SET_POWER) stateSeenByBus = k::Inspect::devicePowerState(fdo);
  });
  EXPECT_EQ(power_->setDevicePower(id_, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(stateSeenByBus.load(), PowerDeviceD3);
  // Both halves expect D3, so without this reset the value left by the power-down would pass the
  // second check even if the hook did not run.
  stateSeenByBus = -1;
  EXPECT_EQ(power_->setDevicePower(id_, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(stateSeenByBus.load(), PowerDeviceD3);  // powered up only after the bus succeeded
  EXPECT_EQ(k::Inspect::devicePowerState(fdo_), PowerDeviceD0);
}

TEST_P(Power, DeviceQueriesForLessPowerForgiveInvalidParameter) {
  // STATUS_INVALID_PARAMETER turns into success only when the queried state needs no more power
  // than the current one: D0 to D3 and D0 to D0 succeed, D3 to D0 keeps the error. Another
  // failure, as in the third row, is passed on even for less power.
  struct Case {
    DEVICE_POWER_STATE current, queried;
    NTSTATUS bus, expected;
  } cases[] = {
      {PowerDeviceD0, PowerDeviceD3, STATUS_INVALID_PARAMETER, STATUS_SUCCESS},
      {PowerDeviceD0, PowerDeviceD0, STATUS_INVALID_PARAMETER, STATUS_SUCCESS},
      {PowerDeviceD0, PowerDeviceD3, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL},
      {PowerDeviceD3, PowerDeviceD0, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
      {PowerDeviceD3, PowerDeviceD0, STATUS_SUCCESS, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    // Statuses scripted for an earlier row are dropped, so each row meets only its own.
    bus_->clearScripts();
    ASSERT_EQ(power_->setDevicePower(id_, c.current), STATUS_SUCCESS);
    bus_->setPowerStatus(IRP_MN_QUERY_POWER, DevicePowerState, c.queried, c.bus);
    EXPECT_EQ(power_->queryDevicePower(id_, c.queried), c.expected) << c.current << "->" << c.queried;
    EXPECT_EQ(k::Inspect::devicePowerState(fdo_), c.current);
  }
}

TEST_P(Power, QueriesChangeNoState) {
  EXPECT_EQ(power_->querySystemPower(id_, PowerSystemSleeping3), STATUS_SUCCESS);
  // A system query is preceded by a device query, in the same order as a real sleep. The list is
  // compared before the next query adds a record.
  EXPECT_EQ(seen(), (Seen{{QUERY, DEV, PowerDeviceD3}, {QUERY, SYS, PowerSystemSleeping3}}));
  EXPECT_EQ(power_->queryDevicePower(id_, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(k::Inspect::systemPowerState(fdo_), PowerSystemWorking);
  EXPECT_EQ(k::Inspect::devicePowerState(fdo_), PowerDeviceD0);
}

TEST_P(Power, OtherPowerRequestsPassDownUnchanged) {
  bus_->setPowerStatus(IRP_MN_WAIT_WAKE, SystemPowerState, PowerSystemWorking, STATUS_CANCELLED);
  int startsBefore = PowerManager::startNextCount(fdo_);
  EXPECT_EQ(power_->waitWake(id_), STATUS_CANCELLED);
  EXPECT_EQ(seen(), (Seen{{IRP_MN_WAIT_WAKE, SYS, PowerSystemWorking}}));
  EXPECT_EQ(PowerManager::startNextCount(fdo_) - startsBefore, 1);
}

TEST_P(Power, NoContextNoRequest) {
  Pool::failAllocation(PoolTag('K', 'o', 'x', '6'), 0);
  int startsBefore = PowerManager::startNextCount(fdo_);
  EXPECT_EQ(power_->setSystemPower(id_, PowerSystemSleeping3), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(seen().empty());
  // The failed request must still let the power manager start the next one, or later power
  // requests to this device would be held back.
  EXPECT_EQ(PowerManager::startNextCount(fdo_) - startsBefore, 1);
  EXPECT_EQ(k::Inspect::systemPowerState(fdo_), PowerSystemWorking);
}

// A remove that begins while a wake waits for its device request returns only
// once that request has finished; device control is refused meanwhile.
TEST_P(Power, RemoveWaitsForAPendingPowerRequest) {
  if (GetParam()) GTEST_SKIP() << "needs the device request on the worker thread";
  dio::HANDLE h = open(0);
  ASSERT_EQ(power_->setSystemPower(id_, PowerSystemSleeping3), STATUS_SUCCESS);
  std::atomic<bool> removeReturned{false};
  std::atomic<pid_t> removerId{0};
  std::atomic<bool> refusedMeanwhile{false};
  std::atomic<bool> returnedEarly{false};
  NTSTATUS powerDuringRemove = STATUS_SUCCESS;
  usbsim::SimPowerManager* power = power_.get();
  std::thread remover;
  usbsim::SimPnpManager* pnp = pnp_.get();
  int id = id_;
  // The hook runs inside the wake's D0 request, so that request stays pending until the hook
  // returns. Starting the remove from here makes sure the two overlap.
  bus_->setPowerHook([&](const Record& r) {
    if (r.type != DevicePowerState || r.state != PowerDeviceD0) return;
    remover = std::thread([&, pnp, id] {
      removerId = TestSupport::threadId();
      pnp->remove(id);
      removeReturned = true;
    });
    // STATUS_DELETE_PENDING shows that the remove has begun, which the late power query below
    // depends on. The loop gives up after 10000 tries, at least 10 seconds.
    for (int i = 0; i < 10000 && !refusedMeanwhile; ++i) {
      if (ioctl(h, k::IOCTL_EZUSB_NOP).status == STATUS_DELETE_PENDING) refusedMeanwhile = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A power request arriving now is refused too (sent from its own thread:
    // this one is the power worker, busy with the wake).
    std::thread late([&, power, id] {
      // Draining is off for this one call because the worker is held in this hook until the thread
      // has been joined.
      power->setDrainAfterEach(false);
      powerDuringRemove = power->queryDevicePower(id, PowerDeviceD0);
      power->setDrainAfterEach(true);
    });
    late.join();
    EXPECT_TRUE(TestSupport::blockedOnFutex(removerId));  // the remove waits for the wake
    // Read before the hook returns; once the wake can finish, a remove that has returned is no
    // longer early.
    returnedEarly = removeReturned.load();
  });
  EXPECT_EQ(power_->setSystemPower(id_, PowerSystemWorking), STATUS_SUCCESS);
  remover.join();
  // The hook refers to locals of this case, so it is taken off the bus before they go out of
  // scope.
  bus_->setPowerHook(nullptr);
  EXPECT_TRUE(refusedMeanwhile);
  EXPECT_EQ(powerDuringRemove, STATUS_DELETE_PENDING);
  EXPECT_FALSE(returnedEarly);
  EXPECT_TRUE(removeReturned);
  // The device name is gone, so the remove ran to its end after the wait.
  EXPECT_FALSE(ObNameExists(u"\\Device\\VEXA_KORDO2-0"));
}

INSTANTIATE_TEST_SUITE_P(Delivery, Power, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Inline" : "Worker"; });

}  // namespace
