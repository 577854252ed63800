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

constexpr ULONG kMdlTag = PoolTag('M', 'd', 'l', ' ');

// Where IoAllocateIrpWithBuffer_ puts an IRP's own MDL: right after its stack locations.
MDL* inlineMdlOf(IRP* irp) {
  return reinterpret_cast<MDL*>(reinterpret_cast<char*>(irp) + sizeof(IRP) +
                                sizeof(IO_STACK_LOCATION) * static_cast<size_t>(irp->StackCount));
}

void freeMdlChain(IRP* irp) {
  MDL* mdl = irp->MdlAddress;
  MDL* own = inlineMdlOf(irp);  // goes with the IRP's block
  irp->MdlAddress = nullptr;
  while (mdl != nullptr) {
    MDL* next = mdl->Next;
    if (mdl->Locked_) MmUnlockPages(mdl);
    if (mdl != own) IoFreeMdl(mdl);
    mdl = next;
  }
}

// Last step of a threaded IRP once nobody below or above holds it: hand the
// result to the issuer, release the buffers and the IRP, then wake the issuer.
[[gnu::hot]] void finishThreadedIrp(IRP* irp) {
  NTSTATUS status = irp->IoStatus.Status;
  bool report = !NT_ERROR(status) || irp->PendingReturned;
  KEVENT* event = irp->UserEvent;
  const bool wake = event != nullptr && (irp->PendingReturned || !(irp->Flags & IRP_SIGNAL_ONLY_IF_PENDING_));
  if (report) {
    if ((irp->Flags & IRP_BUFFERED_IO) && (irp->Flags & IRP_INPUT_OPERATION) && irp->UserBuffer != nullptr &&
        irp->AssociatedIrp.SystemBuffer != nullptr && !NT_ERROR(status)) {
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
  if (report && wake) KeSetEvent(event, 0, FALSE);
}

struct ReadOnlyRange {
  const char* start;
  size_t length;
};

struct MemoryModel {
  std::mutex lock;  // guards ranges
  std::vector<ReadOnlyRange> ranges;
  std::atomic<int> badWrites{0};
};

// The number of read-only ranges, read by every write lock without the lock: most runs
// register none. A plain global, so the probe reads it without a guarded static's check.
std::atomic<size_t> g_readOnlyRanges{0};

MemoryModel& memory() {
  static MemoryModel* m = new MemoryModel;
  return *m;
}

}  // namespace

void KeBugCheck_(const char* why) {
  std::fprintf(stderr, "kwdm bug check: %s\n", why);
  std::abort();
}

IRP* IoAllocateIrp(CCHAR stackSize, BOOLEAN) { return IoAllocateIrpWithBuffer_(stackSize, 0, nullptr, nullptr); }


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
  irp->Flags = IRP_FREE_AT_COMPLETION_;
  irp->IoStatus.Status = STATUS_SUCCESS;
  return irp;
}

void IoCopyCurrentIrpStackLocationToNext(IRP* irp) {
  IO_STACK_LOCATION* current = IoGetCurrentIrpStackLocation(irp);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  *next = *current;
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
  next->Control = 0;
}

[[gnu::hot]] NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp) {
  if (--irp->CurrentLocation <= 0) KeBugCheck_("no more IRP stack locations");
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  stack->DeviceObject = device;
  return device->DriverObject->MajorFunction[stack->MajorFunction](device, irp);
}

// A finished location keeps no routine, device or file for a reuse of the IRP to find.
[[gnu::hot]] void IoCompleteRequest(IRP* irp, CCHAR) {
  const int count = irp->StackCount;
  if (irp->CurrentLocation > count + 1) KeBugCheck_("IRP completed twice");
  if (irp->IoStatus.Status == STATUS_PENDING) KeBugCheck_("IRP completed with STATUS_PENDING");
  for (int location = irp->CurrentLocation; location <= count; location = irp->CurrentLocation) {
    IO_STACK_LOCATION* done = &irp->Stack_[location - 1];
    const UCHAR control = done->Control;
    const PIO_COMPLETION_ROUTINE routine = done->CompletionRoutine;
    const PVOID context = done->Context;
    const bool pending = (control & SL_PENDING_RETURNED) != 0;
    irp->PendingReturned = pending ? TRUE : FALSE;
    done->MajorFunction = 0;
    done->MinorFunction = 0;
    done->Flags = 0;
    done->Control = 0;
    done->DeviceObject = nullptr;
    done->FileObject = nullptr;
    done->CompletionRoutine = nullptr;
    done->Context = nullptr;
    irp->CurrentLocation = static_cast<CCHAR>(++location);
    // The routine was set by the driver above (or the issuer, with no device).
    IO_STACK_LOCATION* upper = location <= count ? done + 1 : nullptr;
    if (routine != nullptr) {
      UCHAR wanted = NT_SUCCESS(irp->IoStatus.Status) ? SL_INVOKE_ON_SUCCESS : SL_INVOKE_ON_ERROR;
      if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE)) wanted |= SL_INVOKE_ON_CANCEL;
      if (control & wanted) {
        if (routine(upper != nullptr ? upper->DeviceObject : nullptr, irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
          return;
        continue;
      }
    }
    if (pending && upper != nullptr) upper->Control |= SL_PENDING_RETURNED;
  }
  if (irp->Flags & IRP_FREE_AT_COMPLETION_) finishThreadedIrp(irp);
}

PDRIVER_CANCEL IoSetCancelRoutine(IRP* irp, PDRIVER_CANCEL routine) {
  return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_SEQ_CST);
}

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

[[gnu::hot]] MDL* IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN, IRP* irp) {
  auto* mdl = static_cast<MDL*>(ExAllocatePoolZero(NonPagedPool, sizeof(MDL), kMdlTag));
  if (mdl == nullptr) return nullptr;
  mdl->StartVa = virtualAddress;
  mdl->ByteCount = length;
  if (irp != nullptr) {
    if (!secondaryBuffer) {
      irp->MdlAddress = mdl;
    } else {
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

[[gnu::hot]] void IoFreeMdl(MDL* mdl) { ExFreePool(mdl); }

[[gnu::hot]] NTSTATUS MmProbeAndLockPages(MDL* mdl, KPROCESSOR_MODE, LOCK_OPERATION operation) {
  if (mdl->Locked_) KeBugCheck_("MDL locked twice");
  if (operation != IoReadAccess && g_readOnlyRanges.load(std::memory_order_acquire) != 0) {
    MemoryModel& m = memory();
    std::lock_guard<std::mutex> guard(m.lock);
    const char* start = static_cast<const char*>(mdl->StartVa);
    for (const ReadOnlyRange& r : m.ranges)
      if (start < r.start + r.length && r.start < start + mdl->ByteCount) return STATUS_ACCESS_VIOLATION;
  }
  mdl->Locked_ = 1;
  mdl->Operation_ = operation;
  return STATUS_SUCCESS;
}

[[gnu::hot]] void MmUnlockPages(MDL* mdl) {
  if (!mdl->Locked_) KeBugCheck_("unlocking an MDL that is not locked");
  mdl->Locked_ = 0;
}

namespace Memory {
void registerReadOnly(const void* address, size_t length) {
  MemoryModel& m = memory();
  std::lock_guard<std::mutex> guard(m.lock);
  m.ranges.push_back(ReadOnlyRange{static_cast<const char*>(address), length});
  g_readOnlyRanges.store(m.ranges.size(), std::memory_order_release);
}
void unregisterReadOnly(const void* address) {
  MemoryModel& m = memory();
  std::lock_guard<std::mutex> guard(m.lock);
  m.ranges.erase(std::remove_if(m.ranges.begin(), m.ranges.end(),
                                [address](const ReadOnlyRange& r) { return r.start == address; }),
                 m.ranges.end());
  g_readOnlyRanges.store(m.ranges.size(), std::memory_order_release);
}
void noteWriteThroughReadLock(const MDL* mdl) {
  if (mdl->Operation_ == IoReadAccess) memory().badWrites++;
}
int writesThroughReadLock() { return memory().badWrites.load(); }
void resetWritesThroughReadLock() { memory().badWrites = 0; }
}  // namespace Memory

}  // namespace kwdm
