// Contract of the kernel layer: the IRP completion rules drivers depend on,
// events and the wait clock, the pool tracker, names and links, MDL access and
// the power manager's requested IRPs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "wdm/Kernel.h"
#include "win32/DeviceIo.h"

using namespace kwdm;

namespace {

// A bottom driver whose behaviour each test sets.
enum class Lower { CompleteSuccess, CompleteFailure, PendThenSucceed, PendThenFail, Hold };
// Read when a request arrives, so a test sets it before IoCallDriver.
Lower g_lower = Lower::CompleteSuccess;
// The IRP parked by Lower::Hold. Nothing completes it by itself: the test has to cancel or
// complete it.
IRP* g_held = nullptr;
// Has to be joined before the next pended request, because assigning to a std::thread that is
// still joinable ends the process.
std::thread g_completer;

// Keeps the WDM pairing of return value and completion: a request completed here returns its final
// status, while one finished later is marked pending first and returns STATUS_PENDING.
NTSTATUS lowerDispatch(DEVICE_OBJECT*, IRP* irp) {
  switch (g_lower) {
    case Lower::CompleteSuccess:
      irp->IoStatus.Status = STATUS_SUCCESS;
      irp->IoStatus.Information = 7;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_SUCCESS;
    case Lower::CompleteFailure:
      irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_UNSUCCESSFUL;
    case Lower::PendThenSucceed:
    case Lower::PendThenFail: {
      // The mark comes before the thread starts: once that thread completes the IRP it may be
      // freed, so nothing below touches it on this side.
      IoMarkIrpPending(irp);
      // Settled here and captured by value, so the completing thread does not read g_lower.
      NTSTATUS final = g_lower == Lower::PendThenSucceed ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
      g_completer = std::thread([irp, final] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // after the issuer's return
        irp->IoStatus.Status = final;
        irp->IoStatus.Information = 7;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
      });
      return STATUS_PENDING;
    }
    case Lower::Hold:
      IoMarkIrpPending(irp);
      g_held = irp;
      return STATUS_PENDING;
  }
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS lowerEntry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  for (auto& f : driver->MajorFunction) f = lowerDispatch;
  return STATUS_SUCCESS;
}

// A middle driver that forwards with a completion routine recording its calls.
std::vector<std::string> g_calls;
// With STATUS_MORE_PROCESSING_REQUIRED the routine stops the completion walk; with any other value
// the walk goes on upwards.
NTSTATUS g_middleResult = STATUS_SUCCESS;  // what the middle completion routine returns
// Holds what the latest run of the routine saw. SetUp does not reset it, so it means something
// only after a request has passed through.
BOOLEAN g_seenPendingReturned = FALSE;

// The context is a text label, which lets g_calls show the order in which routines ran.
NTSTATUS middleCompletion(DEVICE_OBJECT* device, IRP* irp, PVOID context) {
  g_calls.push_back(static_cast<const char*>(context));
  g_seenPendingReturned = irp->PendingReturned;
  EXPECT_NE(device, nullptr);
  // A pending mark belongs to one stack location, so it has to be repeated for this driver's own,
  // or the routine above would see PendingReturned as false. It is left out when the walk stops
  // here.
  if (g_middleResult != STATUS_MORE_PROCESSING_REQUIRED && irp->PendingReturned) IoMarkIrpPending(irp);
  return g_middleResult;
}

NTSTATUS middleDispatch(DEVICE_OBJECT* device, IRP* irp) {
  // The copy comes first: in WDM it clears the next location's control flags, which would wipe out
  // a completion routine registered before it.
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, middleCompletion, const_cast<char*>("middle"), TRUE, TRUE, TRUE);
  // The lower driver's status is returned as it is, STATUS_PENDING included, which is why the
  // completion routine has to pass the pending mark on.
  return IoCallDriver(device->AttachedTo_, irp);
}

NTSTATUS middleEntry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  for (auto& f : driver->MajorFunction) f = middleDispatch;
  return STATUS_SUCCESS;
}

// Builds a fresh two-device stack for each test, middle_ on top of lower_, and checks afterwards
// that all pool memory taken since SetUp was given back.
class KernelLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the first driver is created, so drivers, devices and IRPs all count against it.
    base_ = Pool::outstanding();
    g_lower = Lower::CompleteSuccess;
    g_calls.clear();
    g_middleResult = STATUS_SUCCESS;
    g_held = nullptr;
    ASSERT_EQ(IoCreateDriver(u"\\Driver\\lower", lowerEntry, &lowerDriver_), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDriver(u"\\Driver\\middle", middleEntry, &middleDriver_), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\ContractLower");
    ASSERT_EQ(IoCreateDevice(lowerDriver_, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower_), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(middleDriver_, 16, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &middle_), STATUS_SUCCESS);
    // The call returns the device that middle_ now sits on. It is lower_ itself, as nothing was
    // attached above it before.
    ASSERT_EQ(IoAttachDeviceToDeviceStack(middle_, lower_), lower_);
  }
  void TearDown() override {
    // The completing thread may still be inside IoCompleteRequest, so it has to end before the
    // devices go.
    if (g_completer.joinable()) g_completer.join();
    // Takes the device underneath, not the one being detached. The stack is then dismantled from
    // the top: devices first, their drivers last.
    IoDetachDevice(lower_);
    IoDeleteDevice(middle_);
    IoDeleteDevice(lower_);
    IoDeleteDriver(middleDriver_);
    IoDeleteDriver(lowerDriver_);
    EXPECT_EQ(Pool::outstanding(), base_);
  }
  size_t base_ = 0;
  DRIVER_OBJECT* lowerDriver_ = nullptr;
  DRIVER_OBJECT* middleDriver_ = nullptr;
  DEVICE_OBJECT* lower_ = nullptr;
  DEVICE_OBJECT* middle_ = nullptr;
};

// Issuer's completion routine: records and stops the walk so the test frees the IRP.
KEVENT g_issuerDone;
NTSTATUS issuerCompletion(DEVICE_OBJECT* device, IRP*, PVOID) {
  EXPECT_EQ(device, nullptr);  // the issuer owns no stack location
  g_calls.push_back("issuer");
  KeSetEvent(&g_issuerDone, 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(KernelLayer, StackGrowsWithAttachAndCallsRunUpwards) {
  // One location for lower_ plus one for the device attached above it.
  EXPECT_EQ(middle_->StackSize, 2);
  EXPECT_EQ(IoGetAttachedDevice(lower_), middle_);
  KeInitializeEvent(&g_issuerDone, NotificationEvent, FALSE);
  // One stack location for each driver and none for the issuer, which therefore fills in the next
  // location instead of a current one.
  IRP* irp = IoAllocateIrp(middle_->StackSize, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  IoSetCompletionRoutine(irp, issuerCompletion, nullptr, TRUE, TRUE, TRUE);
  EXPECT_EQ(IoCallDriver(middle_, irp), STATUS_SUCCESS);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"middle", "issuer"}));
  // The 7 set by lowerDispatch comes up through both routines unchanged.
  EXPECT_EQ(irp->IoStatus.Information, 7u);
  // The issuer's routine stopped the walk, so the IRP was still valid for the checks above and is
  // freed here by its owner.
  IoFreeIrp(irp);
}

TEST_F(KernelLayer, CompletionRoutinesRunOnlyForTheirFlags) {
  struct Case {
    Lower lower;
    bool onSuccess, onError;
    bool expectCall;
  } cases[] = {
      {Lower::CompleteSuccess, true, false, true},
      {Lower::CompleteSuccess, false, true, false},
      {Lower::CompleteFailure, false, true, true},
      {Lower::CompleteFailure, true, false, false},
  };
  for (const Case& c : cases) {
    g_calls.clear();
    g_lower = c.lower;
    // lower_ needs one location, and the extra one is for the test itself, which acts as the
    // driver above it.
    IRP* irp = IoAllocateIrp(lower_->StackSize + 1, FALSE);
    irp->CurrentLocation--;  // the test plays a driver above lower_
    // A completion routine is handed the device of the location that registered it;
    // middleCompletion expects one that is not null.
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = middle_;
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    // The last flag, for cancelled requests, stays off, so only the success and error flags
    // decide. For example, a successful request with onError alone leaves g_calls empty.
    IoSetCompletionRoutine(irp, middleCompletion, const_cast<char*>("flagged"), c.onSuccess, c.onError, FALSE);
    IoCallDriver(lower_, irp);
    EXPECT_EQ(g_calls.size(), c.expectCall ? 1u : 0u);
    IoFreeIrp(irp);
  }
}

TEST_F(KernelLayer, MoreProcessingRequiredStopsTheWalkUntilCompletedAgain) {
  g_middleResult = STATUS_MORE_PROCESSING_REQUIRED;
  KeInitializeEvent(&g_issuerDone, NotificationEvent, FALSE);
  IRP* irp = IoAllocateIrp(middle_->StackSize, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  IoSetCompletionRoutine(irp, issuerCompletion, nullptr, TRUE, TRUE, TRUE);
  IoCallDriver(middle_, irp);
  EXPECT_EQ(g_calls, std::vector<std::string>{"middle"});
  // The second completion resumes above the location where the walk stopped: "middle" is not
  // called again and only "issuer" is added.
  IoCompleteRequest(irp, IO_NO_INCREMENT);  // the middle driver finishes it
  EXPECT_EQ(g_calls, (std::vector<std::string>{"middle", "issuer"}));
  IoFreeIrp(irp);
}

TEST_F(KernelLayer, PendingIsReportedToTheRoutineAbove) {
  g_lower = Lower::PendThenSucceed;
  KeInitializeEvent(&g_issuerDone, NotificationEvent, FALSE);
  IRP* irp = IoAllocateIrp(middle_->StackSize, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  IoSetCompletionRoutine(irp, issuerCompletion, nullptr, TRUE, TRUE, TRUE);
  // lowerDispatch's STATUS_PENDING comes back through middleDispatch, whether or not the other
  // thread has finished by then.
  EXPECT_EQ(IoCallDriver(middle_, irp), STATUS_PENDING);
  KeWaitForSingleObject(&g_issuerDone, Executive, KernelMode, FALSE, nullptr);
  // The event is set from within IoCompleteRequest on the other thread. Joining makes sure that
  // call has left the IRP before it is freed.
  g_completer.join();
  EXPECT_TRUE(g_seenPendingReturned);
  EXPECT_TRUE(irp->PendingReturned);  // the middle routine passed the mark up
  IoFreeIrp(irp);
}

// The rule of built IRPs: status block and event only when the request did not
// fail at once; the IRP is freed in every case.
TEST_F(KernelLayer, BuiltIrpSignalsItsEventUnlessItFailedAtOnce) {
  // In the row that fails at once, finalStatus is not compared: there the status block has to keep
  // its starting value.
  struct Case {
    Lower lower;
    NTSTATUS callResult;
    bool signalled;
    NTSTATUS finalStatus;
  } cases[] = {
      {Lower::CompleteSuccess, STATUS_SUCCESS, true, STATUS_SUCCESS},
      {Lower::CompleteFailure, STATUS_UNSUCCESSFUL, false, 0},
      {Lower::PendThenSucceed, STATUS_PENDING, true, STATUS_SUCCESS},
      {Lower::PendThenFail, STATUS_PENDING, true, STATUS_UNSUCCESSFUL},
  };
  for (const Case& c : cases) {
    g_lower = c.lower;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // 12345 is a marker no row expects as a final status, so an untouched block can be told from
    // one that was written.
    IO_STATUS_BLOCK iosb{12345, 0};
    IRP* irp = IoBuildDeviceIoControlRequest(0x220003, lower_, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    // The IRP must not be used after this call, since completing a built IRP frees it, possibly
    // before the call returns.
    EXPECT_EQ(IoCallDriver(lower_, irp), c.callResult);
    // The completing thread writes to event and iosb, which are locals of this loop pass, so it
    // has to end before they are read or go out of scope.
    if (g_completer.joinable()) g_completer.join();
    EXPECT_EQ(KeReadStateEvent(&event) != 0, c.signalled);
    if (c.signalled)
      EXPECT_EQ(iosb.Status, c.finalStatus);
    else
      EXPECT_EQ(iosb.Status, 12345);
    EXPECT_EQ(Pool::outstanding(PoolTag('I', 'r', 'p', ' ')), 0u);
  }
}

// Device I/O over a driver stack: a request completed at once answers from the call, one
// the lower driver pends and completes from another thread is waited for (its pending mark
// passed up through the middle driver's routine), with its own status and byte count.
TEST_F(KernelLayer, DeviceIoControlWaitsOnlyForPendedRequests) {
  namespace dio = win32::deviceio;
  UNICODE_STRING name;
  UNICODE_STRING link;
  RtlInitUnicodeString(&name, u"\\Device\\ContractLower");
  RtlInitUnicodeString(&link, u"\\DosDevices\\ContractLower");
  // The link makes the kernel device reachable under the user-mode name "\\.\ContractLower" opened
  // below.
  ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
  dio::HANDLE h =
      dio::CreateFileA("\\\\.\\ContractLower", dio::GENERIC_READ, 0, nullptr, dio::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, dio::INVALID_HANDLE_VALUE);
  // A failed request reports 0 bytes even when the driver set a count: PendThenFail completes with
  // Information 7, yet the caller gets 0.
  struct Case {
    Lower lower;
    bool ok;
    dio::DWORD bytes;
    dio::DWORD error;
  } cases[] = {
      {Lower::CompleteSuccess, true, 7, dio::ERROR_SUCCESS},
      {Lower::CompleteFailure, false, 0, dio::ERROR_GEN_FAILURE},
      {Lower::PendThenSucceed, true, 7, dio::ERROR_SUCCESS},
      {Lower::PendThenFail, false, 0, dio::ERROR_GEN_FAILURE},
  };
  const dio::DWORD code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.lower));
    g_lower = c.lower;
    unsigned char out[16] = {};
    // Starts at 99 so that a call which leaves the count unwritten fails the check, including in
    // the rows that expect 0.
    dio::DWORD bytes = 99;
    EXPECT_EQ(dio::DeviceIoControl(h, code, nullptr, 0, out, sizeof out, &bytes, nullptr) != 0, c.ok);
    EXPECT_EQ(bytes, c.bytes);
    // Checked after successes too: PendThenSucceed follows a failed row and must not still show
    // that row's ERROR_GEN_FAILURE.
    EXPECT_EQ(dio::GetLastError(), c.error);
    // Although the request is complete by now, the thread object stays joinable, and the next
    // pended row assigns a new thread to it.
    if (g_completer.joinable()) g_completer.join();
  }
  // Restored before closing, so that a request sent down by the close would succeed at once and
  // start no new thread.
  g_lower = Lower::CompleteSuccess;
  EXPECT_TRUE(dio::CloseHandle(h));
  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
}

// Completes the IRP itself, so whoever cancels a built IRP must not touch it after IoCancelIrp
// returns.
void cancelHeld(DEVICE_OBJECT*, IRP* irp) {
  g_calls.push_back("cancel");
  irp->IoStatus.Status = STATUS_CANCELLED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

TEST_F(KernelLayer, CancelCallsTheRoutineOnceAndCompletionSeesTheFlag) {
  g_lower = Lower::Hold;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  IRP* irp = IoBuildDeviceIoControlRequest(0x220003, lower_, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
  EXPECT_EQ(IoCallDriver(lower_, irp), STATUS_PENDING);
  ASSERT_EQ(g_held, irp);
  // Can be set after the call has returned, because under Hold no other thread completes the IRP
  // in the meantime.
  IoSetCancelRoutine(irp, cancelHeld);
  EXPECT_TRUE(IoCancelIrp(irp));
  EXPECT_EQ(g_calls, std::vector<std::string>{"cancel"});
  // The status block is filled and the event set although the request failed, because it had been
  // pended and did not fail at once.
  EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
  EXPECT_NE(KeReadStateEvent(&event), 0);
}

TEST_F(KernelLayer, CancelWithoutRoutineOnlySetsTheFlag) {
  g_lower = Lower::Hold;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  IRP* irp = IoBuildDeviceIoControlRequest(0x220003, lower_, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
  IoCallDriver(lower_, irp);
  // FALSE means no cancel routine was found. The IRP is still pending and valid, so its flag can
  // be read and it still has to be completed.
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_TRUE(irp->Cancel);
  // The test now acts as the lower driver and finishes the held request. A set Cancel flag does
  // not prevent a successful completion.
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
}

TEST_F(KernelLayer, NamesCollideAndLinksResolveToReferencedDevices) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\ContractLower");
  DEVICE_OBJECT* twin = nullptr;
  // SetUp already gave this name to lower_, so the second creation fails and leaves twin null.
  EXPECT_EQ(IoCreateDevice(lowerDriver_, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &twin),
            STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(twin, nullptr);
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, u"\\DosDevices\\ContractLink");
  ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
  EXPECT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_OBJECT_NAME_COLLISION);
  DEVICE_OBJECT* found = ObReferenceDeviceByName(u"\\??\\ContractLink");
  EXPECT_EQ(found, lower_);
  // The lookup took a reference. If it were kept, lower_ would outlive its deletion and the pool
  // check in TearDown would fail.
  ObDereferenceObject(found);
  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
  EXPECT_EQ(ObReferenceDeviceByName(u"\\??\\ContractLink"), nullptr);
}

TEST_F(KernelLayer, DeletedDeviceLivesOnWhileReferenced) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\ContractShortLived");
  DEVICE_OBJECT* device = nullptr;
  ASSERT_EQ(IoCreateDevice(lowerDriver_, 8, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
  DEVICE_OBJECT* ref = ObReferenceDeviceByName(u"\\Device\\ContractShortLived");
  // Counted while the device is alive, so the same number after IoDeleteDevice shows that the
  // memory is still held.
  size_t before = Pool::outstanding(PoolTag('D', 'e', 'v', 'o'));
  IoDeleteDevice(device);
  // The name goes at once with the deletion; only the memory waits for the last reference.
  EXPECT_FALSE(ObNameExists(u"\\Device\\ContractShortLived"));
  EXPECT_TRUE(ref->Deleted_);  // still readable
  EXPECT_EQ(Pool::outstanding(PoolTag('D', 'e', 'v', 'o')), before);
  ObDereferenceObject(ref);
  // Dropping the last reference frees exactly one device block.
  EXPECT_EQ(Pool::outstanding(PoolTag('D', 'e', 'v', 'o')), before - 1);
}

TEST(KernelSync, SynchronizationEventResetsAndWaitClockScalesTimeouts) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  KeSetEvent(&event, 0, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  // A synchronization event is reset by the wait it satisfies, so the signal set above is already
  // used up and the next wait has to time out.
  EXPECT_EQ(KeReadStateEvent(&event), 0);
  WaitClock::setDivisor(100000);
  // Negative means relative, in units of 100 ns: 50,000,000 of them are 5 s, which the divisor of
  // 100,000 shortens to 50 microseconds.
  LARGE_INTEGER fiveSeconds{-50000000};
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &fiveSeconds), STATUS_TIMEOUT);
  // Put back so that waits in later tests keep their full length.
  WaitClock::setDivisor(1);
}

TEST(KernelSync, FastMutexExcludesAndEventWakesAnotherThread) {
  FAST_MUTEX mutex;
  ExInitializeFastMutex(&mutex);
  KEVENT ready;
  KeInitializeEvent(&ready, NotificationEvent, FALSE);
  int shared = 0;
  std::thread other([&] {
    for (int i = 0; i < 1000; ++i) {
      ExAcquireFastMutex(&mutex);
      ++shared;
      ExReleaseFastMutex(&mutex);
    }
    KeSetEvent(&ready, 0, FALSE);
  });
  for (int i = 0; i < 1000; ++i) {
    ExAcquireFastMutex(&mutex);
    ++shared;
    ExReleaseFastMutex(&mutex);
  }
  // The event shows only that the other thread has left its loop. The join is still needed before
  // mutex, ready and shared go out of scope.
  KeWaitForSingleObject(&ready, Executive, KernelMode, FALSE, nullptr);
  other.join();
  EXPECT_EQ(shared, 2000);
}

// Many takers at once, some losing the processor while they hold it: the fast mutex keeps
// every other one out, and each sleeping taker is woken by a release.
TEST(KernelSync, FastMutexKeepsOutEveryOtherTakerUnderContention) {
  FAST_MUTEX mutex;
  ExInitializeFastMutex(&mutex);
  long counter = 0;  // plain: a lost exclusion loses increments (and shows as a race under TSan)
  long holders = 0;
  bool overlapped = false;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ExAcquireFastMutex(&mutex);
        // Changed only while the mutex is held, so the count is 1 for a lone holder. Seeing 2
        // means two threads were inside together.
        if (++holders != 1) overlapped = true;
        ++counter;
        if (i % 64 == 0) std::this_thread::yield();  // holders that lose the processor make takers sleep
        --holders;
        ExReleaseFastMutex(&mutex);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads of 20,000 rounds each make 80,000.
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_FALSE(overlapped);
}

TEST(KernelPool, InjectedFaultHitsTheChosenAllocationOnly) {
  size_t base = Pool::outstanding();
  const ULONG tag = PoolTag('T', 'e', 's', 't');
  // The 1 is how many allocations of this tag pass before one fails: first succeeds, second gets
  // null. The allocation under the other tag does not use up the count.
  Pool::failAllocation(tag, 1);
  void* other = ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag('O', 't', 'h', 'r'));
  void* first = ExAllocatePoolWithTag(NonPagedPool, 8, tag);
  void* second = ExAllocatePoolWithTag(NonPagedPool, 8, tag);
  void* third = ExAllocatePoolWithTag(NonPagedPool, 8, tag);
  EXPECT_NE(other, nullptr);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_TRUE(Pool::clearFault());  // it fired, and disarmed itself
  // first and third are live; the failed allocation is not counted.
  EXPECT_EQ(Pool::outstanding(tag), 2u);
  ExFreePool(other);
  ExFreePool(first);
  ExFreePool(third);
  EXPECT_EQ(Pool::outstanding(), base);
}

// A freed block is taken again by a later allocation of its size: it comes back filled as
// new pool memory, counted under the tag it now has, and an injected fault still hits its
// size; a block freed by a thread that then ends is given back with the thread.
TEST(KernelPool, ReusedBlocksComeBackFilledAndCountedUnderTheirNewTag) {
  const ULONG first = PoolTag('R', 'u', 's', '1');
  const ULONG second = PoolTag('R', 'u', 's', '2');
  // Size 0 is included: it still has to give a block that is not null, counts as one outstanding
  // block and can be freed.
  for (size_t bytes : {size_t{0}, size_t{8}, size_t{328}, size_t{992}, size_t{993}, size_t{40000}}) {
    SCOPED_TRACE(bytes);
    const size_t base = Pool::outstanding();
    auto* a = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, bytes, first));
    ASSERT_NE(a, nullptr);
    // A pattern unlike the 0xA5 expected below, so bytes left over from the earlier use would show
    // up in the count.
    std::memset(a, 0x11, bytes);
    ExFreePool(a);
    auto* b = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, bytes, second));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(static_cast<size_t>(std::count(b, b + bytes, 0xA5)), bytes);
    EXPECT_EQ(Pool::outstanding(first), 0u);
    EXPECT_EQ(Pool::outstanding(second), 1u);
    // Without a count the very next allocation of this tag fails, here one whose size was freed
    // and reused just before.
    Pool::failAllocation(second);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, bytes, second), nullptr);
    EXPECT_TRUE(Pool::clearFault());
    // The freeing thread ends straight away. The totals below have to include its free even though
    // the thread is gone.
    std::thread([b] { ExFreePool(b); }).join();
    EXPECT_EQ(Pool::outstanding(), base);
    void* c = ExAllocatePoolWithTag(NonPagedPool, bytes, first);
    ASSERT_NE(c, nullptr);
    ExFreePool(c);
    EXPECT_EQ(Pool::outstanding(), base);
  }
}

// A second free of a block, of small (cached) and large sizes, and a free of memory the pool
// never gave out stop the process.
TEST(KernelPoolDeathTest, BadFreesAbort) {
  // In this style the child process runs the test binary afresh instead of going on from a bare
  // fork, which matters in a program that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (size_t bytes : {size_t{8}, size_t{300}, size_t{5000}}) {
    SCOPED_TRACE(bytes);
    EXPECT_DEATH(
        {
          void* p = ExAllocatePoolWithTag(NonPagedPool, bytes, PoolTag('D', 'b', 'l', 'F'));
          ExFreePool(p);
          ExFreePool(p);
        },
        "");
  }
  // The pointer keeps its 16-byte alignment and has zeroed bytes of the array on both sides, so
  // neither a misaligned address nor unreadable memory around it ends the process first.
  EXPECT_DEATH(
      {
        alignas(16) unsigned char foreign[96] = {};
        ExFreePool(foreign + 32);
      },
      "never gave out");
  EXPECT_DEATH(ExFreePool(nullptr), "null");
}

// Each thread counts its own allocations and frees: a block allocated by one thread and
// freed by another, or still live when its thread ended, is counted under its tag until
// its free, however many threads came and went and however many tags each thread used (a
// thread counts the first tags it frees itself, the others process-wide).
TEST(KernelPool, BlocksAreCountedAcrossThreadsThatAllocateFreeAndEnd) {
  // More tags than a thread counts itself.
  std::vector<ULONG> tags;
  for (char c = '0'; c <= '9'; ++c) tags.push_back(PoolTag('T', 'h', 'r', c));
  const size_t base = Pool::outstanding();
  std::vector<size_t> tagBase;
  // Later checks compare against these starting counts, so blocks already outstanding under a tag
  // do not disturb them.
  for (ULONG tag : tags) tagBase.push_back(Pool::outstanding(tag));
  constexpr int kThreads = 8;
  constexpr int kBlocks = 100;  // ten of each tag
  auto countsAre = [&](size_t perTag) {
    for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(Pool::outstanding(tags[i]), tagBase[i] + perTag) << i;
  };
  // Shared without a lock: the outer vector keeps its size, each maker fills only its own list,
  // and the freers start after all makers have been joined.
  std::vector<std::vector<void*>> made(kThreads);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> makers;
    for (int t = 0; t < kThreads; ++t)
      makers.emplace_back([&made, &tags, t] {
        // Sizes run from 0 to 1584 bytes while the tags rotate, which gives each thread ten blocks
        // of each tag.
        for (int i = 0; i < kBlocks; ++i)
          made[t].push_back(ExAllocatePoolWithTag(NonPagedPool, 16 * i, tags[i % tags.size()]));
        // Half freed here, half left to other threads after this one ended.
        for (int i = 0; i < kBlocks / 2; ++i) {
          // Taken from the back, so blocks 50 to 99 go, five of each tag, and five of each tag
          // stay behind.
          ExFreePool(made[t].back());
          made[t].pop_back();
        }
      });
    for (std::thread& m : makers) m.join();
    // 8 threads * 100 blocks / 2 / 10 tags leaves 40 live blocks for each tag.
    countsAre(kThreads * kBlocks / 2 / tags.size());
    std::vector<std::thread> freers;
    for (int t = 0; t < kThreads; ++t)
      freers.emplace_back([&made, t] {
        // Each thread frees its neighbour's list, the last one wrapping round to list 0. So each
        // list is freed exactly once, and by a thread that did not allocate it.
        for (void* block : made[(t + 1) % kThreads]) ExFreePool(block);
      });
    for (std::thread& f : freers) f.join();
    for (auto& blocks : made) blocks.clear();
    countsAre(0);
    EXPECT_EQ(Pool::outstanding(), base);
  }
}

TEST(KernelStrings, FormatterWritesWideNamesAndNumbers) {
  WCHAR out[64];
  EXPECT_EQ(RtlStringCchPrintfW(out, 64, u"\\Device\\%ws-%d", u"VEXA_KORDO2", 7), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(out), u"\\Device\\VEXA_KORDO2-7");
  WCHAR small[8];
  // The size counts the terminator: of 8 characters, 7 hold text. The call reports failure but
  // still leaves the cut-off string "too lon" terminated.
  EXPECT_NE(RtlStringCchPrintfW(small, 8, u"%ws", u"too long for it"), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(small), u"too lon");
}

TEST(KernelMemory, WriteLockFailsOnReadOnlyBuffers) {
  char buffer[32] = {};
  Memory::registerReadOnly(buffer, sizeof buffer);
  // Covers bytes 4 to 11, inside the read-only range but not at its start, so the check has to
  // work on ranges and not just on registered addresses.
  MDL* mdl = IoAllocateMdl(buffer + 4, 8, FALSE, FALSE, nullptr);
  // The refusal comes back as a status here, not as an exception. It leaves the MDL unlocked, so
  // the same MDL can be locked for reading next.
  EXPECT_EQ(MmProbeAndLockPages(mdl, UserMode, IoWriteAccess), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(MmProbeAndLockPages(mdl, UserMode, IoReadAccess), STATUS_SUCCESS);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer + 4);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  // Has to happen before buffer goes out of scope, or later stack data at the same address would
  // count as read-only.
  Memory::unregisterReadOnly(buffer);
}

// Power requests: delivered to the top of the PDO's stack on the worker thread.
std::thread::id g_powerThread;
UCHAR g_powerMinor = 0xFF;
// Records the thread and minor code before completing, because the completion lets the waiting
// test go on and read them.
NTSTATUS powerDispatch(DEVICE_OBJECT*, IRP* irp) {
  g_powerThread = std::this_thread::get_id();
  g_powerMinor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  // WDM wants this call before the IRP is completed, while its current stack location is still
  // this driver's.
  PoStartNextPowerIrp(irp);
  // A failure on purpose: it differs from the initial 0 in g_requestStatus, so the test can tell
  // that the driver's own status was handed back.
  irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_UNSUCCESSFUL;
}
NTSTATUS powerEntry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  driver->MajorFunction[IRP_MJ_POWER] = powerDispatch;
  return STATUS_SUCCESS;
}
NTSTATUS g_requestStatus = 0;
KEVENT g_requestDone;
void requestComplete(DEVICE_OBJECT*, UCHAR, POWER_STATE, PVOID, IO_STATUS_BLOCK* status) {
  // Stored before the event is set, so the woken test reads the new status.
  g_requestStatus = status->Status;
  KeSetEvent(&g_requestDone, 0, FALSE);
}

TEST(KernelPower, RequestedIrpRunsOnTheWorkerAndReportsItsStatus) {
  size_t base = Pool::outstanding();
  DRIVER_OBJECT* driver = nullptr;
  ASSERT_EQ(IoCreateDriver(u"\\Driver\\power", powerEntry, &driver), STATUS_SUCCESS);
  DEVICE_OBJECT* pdo = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo), STATUS_SUCCESS);
  // The first pass delivers on the power manager's worker thread, the second on the thread that
  // makes the request.
  for (bool inlineDelivery : {false, true}) {
    PowerManager::setInline(inlineDelivery);
    // A notification event stays set, so without a new start the second pass would not wait for
    // its own request.
    KeInitializeEvent(&g_requestDone, NotificationEvent, FALSE);
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d3, requestComplete, nullptr, nullptr), STATUS_PENDING);
    KeWaitForSingleObject(&g_requestDone, Executive, KernelMode, FALSE, nullptr);
    // The event is set from inside the completion, so the worker may still be finishing the
    // request; draining waits for that before the results are checked.
    PowerManager::drain();
    EXPECT_EQ(g_requestStatus, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(g_powerMinor, IRP_MN_SET_POWER);
    EXPECT_EQ(g_powerThread == std::this_thread::get_id(), inlineDelivery);
  }
  // powerDispatch calls PoStartNextPowerIrp once in each of the two passes.
  EXPECT_EQ(PowerManager::startNextCount(pdo), 2);
  // From here a request is refused at the call itself with the given status, instead of returning
  // STATUS_PENDING.
  PowerManager::failRequests(STATUS_INSUFFICIENT_RESOURCES);
  POWER_STATE d0;
  d0.DeviceState = PowerDeviceD0;
  EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d0, requestComplete, nullptr, nullptr),
            STATUS_INSUFFICIENT_RESOURCES);
  PowerManager::clear();
  IoDeleteDevice(pdo);
  IoDeleteDriver(driver);
  EXPECT_EQ(Pool::outstanding(), base);
}

}  // namespace
