// The IRP engine: allocation, passing down, the completion walk and its final
// stage for threaded IRPs, cancel, and MDLs with their access model.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "wdm/Io.h"

namespace kwdm {
namespace {

constexpr ULONG kIrpTag = PoolTag('I', 'r', 'p', ' ');
constexpr ULONG kMdlTag = PoolTag('M', 'd', 'l', ' ');

[[noreturn]] void bugCheck(const char* why) {
  std::fprintf(stderr, "kwdm bug check: %s\n", why);
  std::abort();
}

// Next is read before its MDL is freed, and pages still locked are unlocked first because
// IoFreeMdl does not do it.
void freeMdlChain(IRP* irp) {
  MDL* mdl = irp->MdlAddress;
  irp->MdlAddress = nullptr;
  while (mdl != nullptr) {
    MDL* next = mdl->Next;
    if (mdl->Locked_) MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    mdl = next;
  }
}

// Last step of a threaded IRP once nobody below or above holds it: hand the
// result to the issuer, release the buffers and the IRP, then wake the issuer.
void finishThreadedIrp(IRP* irp) {
  NTSTATUS status = irp->IoStatus.Status;
  // An error is reported only if the request was returned as pending; any other status is always
  // reported.
  bool report = !NT_ERROR(status) || irp->PendingReturned;
  // Saved now because the IRP is freed before the event is set. Waking the issuer comes last, as
  // it may then reuse its buffer and status block.
  KEVENT* event = irp->UserEvent;
  if (report) {
    if ((irp->Flags & IRP_BUFFERED_IO) && (irp->Flags & IRP_INPUT_OPERATION) && irp->UserBuffer != nullptr &&
        irp->AssociatedIrp.SystemBuffer != nullptr && !NT_ERROR(status)) {
      // The copy is capped by the issuer's buffer: Information 64 with a UserBufferLength_ of 16
      // copies 16 bytes.
      size_t n = std::min<size_t>(irp->IoStatus.Information, irp->UserBufferLength_);
      std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, n);
    }
    if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
  }
  freeMdlChain(irp);
  if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer != nullptr)
    ExFreePool(irp->AssociatedIrp.SystemBuffer);
  IoFreeIrp(irp);
  // A request that failed at once was never pending: its issuer has the status
  // from IoCallDriver and does not wait.
  if (report && event != nullptr) KeSetEvent(event, 0, FALSE);
}

// Covers start up to, but not including, start + length.
struct ReadOnlyRange {
  const char* start;
  size_t length;
};

struct MemoryModel {
  std::mutex lock;  // guards ranges
  std::vector<ReadOnlyRange> ranges;
  std::atomic<int> badWrites{0};
};

// Created on first use and never destroyed, so it stays usable during static destruction.
MemoryModel& memory() {
  static MemoryModel* m = new MemoryModel;
  return *m;
}

}  // namespace

IRP* IoAllocateIrp(CCHAR stackSize, BOOLEAN) {
  if (stackSize < 1) bugCheck("IRP without stack locations");
  // One block holds the IRP and, right behind it, its stack locations, so the single ExFreePool in
  // IoFreeIrp releases both.
  size_t bytes = sizeof(IRP) + sizeof(IO_STACK_LOCATION) * static_cast<size_t>(stackSize);
  auto* irp = static_cast<IRP*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kIrpTag));
  if (irp == nullptr) return nullptr;
  std::memset(irp, 0, bytes);
  irp->StackCount = stackSize;
  // Starts one above the highest location: with stackSize 3 it is 4, and the first IoCallDriver
  // moves it to 3.
  irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
  irp->Stack_ = reinterpret_cast<IO_STACK_LOCATION*>(irp + 1);
  return irp;
}

void IoFreeIrp(IRP* irp) { ExFreePool(irp); }

// Fills the first stack location for the driver about to be called. The output buffer, event and
// status block are kept as pointers, so they must stay valid until the request has finished.
IRP* IoBuildDeviceIoControlRequest(ULONG ioControlCode, DEVICE_OBJECT* device, PVOID inputBuffer, ULONG inputLength,
                                   PVOID outputBuffer, ULONG outputLength, BOOLEAN internalDeviceIoControl,
                                   KEVENT* event, IO_STATUS_BLOCK* ioStatus) {
  IRP* irp = IoAllocateIrp(device->StackSize, FALSE);
  if (irp == nullptr) return nullptr;
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
  next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  // Only the buffer-less and method-neither forms are needed by drivers here.
  next->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
  irp->UserBuffer = outputBuffer;
  irp->UserEvent = event;
  irp->UserIosb = ioStatus;
  // Makes the completion walk end in finishThreadedIrp, which frees the IRP, so the issuer must
  // not free it too.
  irp->Flags = IRP_FREE_AT_COMPLETION_;
  irp->IoStatus.Status = STATUS_SUCCESS;
  return irp;
}

void IoCopyCurrentIrpStackLocationToNext(IRP* irp) {
  IO_STACK_LOCATION* current = IoGetCurrentIrpStackLocation(irp);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  *next = *current;
  // The copied routine belongs to the driver above and would run twice if kept. Because these
  // fields are cleared, a driver must call IoSetCompletionRoutine after this copy, not before.
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
  next->Control = 0;
}

// The routine goes in the next lower location, so it runs when the driver below completes the IRP.
// Control is overwritten, not merged.
void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN onSuccess,
                            BOOLEAN onError, BOOLEAN onCancel) {
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
  next->Control = static_cast<UCHAR>((onSuccess ? SL_INVOKE_ON_SUCCESS : 0) | (onError ? SL_INVOKE_ON_ERROR : 0) |
                                     (onCancel ? SL_INVOKE_ON_CANCEL : 0));
}

NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp) {
  // Locations count down: with StackCount 2 the value goes 3, 2, 1, and a third call reaches 0 and
  // aborts.
  irp->CurrentLocation--;
  if (irp->CurrentLocation <= 0) bugCheck("no more IRP stack locations");
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  // Recorded so that IoCompleteRequest and IoCancelIrp can pass the right device to the driver's
  // routines.
  stack->DeviceObject = device;
  return device->DriverObject->MajorFunction[stack->MajorFunction](device, irp);
}

// Walks from the current location up to the issuer. With StackCount 2, completing at location 1
// runs the routine stored there with the device of location 2, then the one stored in location 2
// with a null device.
void IoCompleteRequest(IRP* irp, CCHAR) {
  if (irp->CurrentLocation > irp->StackCount + 1) bugCheck("IRP completed twice");
  if (irp->IoStatus.Status == STATUS_PENDING) bugCheck("IRP completed with STATUS_PENDING");
  while (irp->CurrentLocation <= irp->StackCount) {
    IO_STACK_LOCATION* done = IoGetCurrentIrpStackLocation(irp);
    irp->PendingReturned = (done->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
    // Copied out because the location is wiped before the routine runs.
    PIO_COMPLETION_ROUTINE routine = done->CompletionRoutine;
    PVOID context = done->Context;
    UCHAR control = done->Control;
    std::memset(done, 0, sizeof *done);
    // Moved up before the call so that the routine sees its own driver's location as current, and
    // a later IoCompleteRequest resumes from there.
    irp->CurrentLocation++;
    // The routine was set by the driver above (or the issuer, with no device).
    DEVICE_OBJECT* upper =
        irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
    NTSTATUS status = irp->IoStatus.Status;
    bool cancelled = __atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) != 0;
    // The cancel test ignores the status, so a cancelled IRP that still succeeded runs a routine
    // registered for cancel alone.
    bool invoke = routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                         (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                         (cancelled && (control & SL_INVOKE_ON_CANCEL)));
    if (invoke) {
      // The routine's side now owns the IRP and may already have freed it, so nothing here may
      // touch it again.
      if (routine(upper, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
      // Without a routine to pass the pending mark on, it is copied up here; otherwise
      // PendingReturned would read false at the next location.
      IoMarkIrpPending(irp);
    }
  }
  if (irp->Flags & IRP_FREE_AT_COMPLETION_) finishThreadedIrp(irp);
}

// The exchange lets exactly one party get a given routine back. Null means that none was set or
// that someone else has already taken it.
PDRIVER_CANCEL IoSetCancelRoutine(IRP* irp, PDRIVER_CANCEL routine) {
  return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_SEQ_CST);
}

// Cancel is set before the routine is taken, so a driver that installs its routine and then checks
// Cancel cannot miss the request. FALSE means no routine was there to call, though the flag stays
// set.
BOOLEAN IoCancelIrp(IRP* irp) {
  __atomic_store_n(&irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (routine == nullptr) return FALSE;
  // The kernel's global cancel lock is not modelled: cancel routines and the
  // paths that complete an IRP decide who owns it by clearing the routine.
  routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
  return TRUE;
}

// --- MDLs ----------------------------------------------------------------------

MDL* IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN, IRP* irp) {
  auto* mdl = static_cast<MDL*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), kMdlTag));
  if (mdl == nullptr) return nullptr;
  std::memset(mdl, 0, sizeof *mdl);
  mdl->StartVa = virtualAddress;
  mdl->ByteCount = length;
  if (irp != nullptr) {
    if (!secondaryBuffer) {
      irp->MdlAddress = mdl;
    } else {
      // A secondary MDL goes to the tail, keeping the chain in allocation order; on an empty chain
      // it becomes the head.
      MDL* last = irp->MdlAddress;
      while (last != nullptr && last->Next != nullptr) last = last->Next;
      if (last != nullptr)
        last->Next = mdl;
      else
        irp->MdlAddress = mdl;
    }
  }
  return mdl;
}

void IoFreeMdl(MDL* mdl) { ExFreePool(mdl); }

// Reports a refused lock through the return value and leaves the MDL unlocked. Read locks skip the
// range check.
NTSTATUS MmProbeAndLockPages(MDL* mdl, KPROCESSOR_MODE, LOCK_OPERATION operation) {
  if (mdl->Locked_) bugCheck("MDL locked twice");
  if (operation != IoReadAccess) {
    MemoryModel& m = memory();
    std::lock_guard<std::mutex> guard(m.lock);
    const char* start = static_cast<const char*>(mdl->StartVa);
    // Half-open overlap test: for a range at 100 of length 16, an MDL starting at 115 is refused
    // and one starting at 116 passes.
    for (const ReadOnlyRange& r : m.ranges)
      if (start < r.start + r.length && r.start < start + mdl->ByteCount) return STATUS_ACCESS_VIOLATION;
  }
  mdl->Locked_ = 1;
  // Kept for noteWriteThroughReadLock, which judges a write by the access the lock was taken for.
  mdl->Operation_ = operation;
  return STATUS_SUCCESS;
}

void MmUnlockPages(MDL* mdl) {
  if (!mdl->Locked_) bugCheck("unlocking an MDL that is not locked");
  mdl->Locked_ = 0;
}

// The system address is simply the original one, available only while the MDL is locked.
PVOID MmGetSystemAddressForMdlSafe(MDL* mdl, MM_PAGE_PRIORITY) { return mdl->Locked_ ? mdl->StartVa : nullptr; }

namespace Memory {
void registerReadOnly(const void* address, size_t length) {
  MemoryModel& m = memory();
  std::lock_guard<std::mutex> guard(m.lock);
  m.ranges.push_back(ReadOnlyRange{static_cast<const char*>(address), length});
}
// Matches the exact start address, and removes every entry registered with it.
void unregisterReadOnly(const void* address) {
  MemoryModel& m = memory();
  std::lock_guard<std::mutex> guard(m.lock);
  m.ranges.erase(std::remove_if(m.ranges.begin(), m.ranges.end(),
                                [address](const ReadOnlyRange& r) { return r.start == address; }),
                 m.ranges.end());
}
// Only counts the write and does not prevent it. The counter is atomic, so the range lock is not
// needed.
void noteWriteThroughReadLock(const MDL* mdl) {
  if (mdl->Operation_ == IoReadAccess) memory().badWrites++;
}
int writesThroughReadLock() { return memory().badWrites.load(); }
void resetWritesThroughReadLock() { memory().badWrites = 0; }
}  // namespace Memory

}  // namespace kwdm
