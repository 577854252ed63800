#include "win32/DeviceIo.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "wdm/Kernel.h"

using namespace kwdm;

namespace win32 {
namespace deviceio {

namespace {

constexpr ULONG kFileTag = PoolTag('F', 'i', 'l', 'e');
constexpr ULONG kBufferTag = PoolTag('U', 'B', 'u', 'f');
constexpr DWORD kInlineBuffer = 64;  // request blocks, pipe numbers, short answers

// A thread's last outcome, in one place: every call sets both.
struct LastOutcome {
  DWORD error = ERROR_SUCCESS;
  int32_t status = STATUS_SUCCESS;
};
thread_local LastOutcome t_last;

// One open handle: the top of the device's stack (referenced) and the file object the
// driver saw at create. Every call pins the record it runs on, so a close during a call
// leaves the objects alive until that call returns; the last one to let go releases them.
// Records are never freed, only reused for a later open under a new handle value, so a
// call may look one up without the table's lock while another thread closes it.
struct OpenFile {
  std::atomic<intptr_t> handle{0};  // the value it is open under; 0 when closed
  std::atomic<long> users{0};       // 1 while open, and 1 more for each call running on it
  DEVICE_OBJECT* device = nullptr;  // set before users leaves 0, cleared once it is back
  FILE_OBJECT* file = nullptr;
  size_t slot = 0;              // its place in the table, for its handle values
  uint64_t generation = 0;      // under the table's lock: opens of this record so far
  OpenFile* nextFree = nullptr;  // under the table's lock
};

// Handle values: 0x100 + 4 * (slot + generation * kSlots).
constexpr size_t kChunk = 256;
constexpr size_t kChunks = 1024;
constexpr size_t kSlots = kChunk * kChunks;  // records open at once
constexpr intptr_t kFirstHandle = 0x100;

struct HandleTable {
  std::mutex lock;  // guards made, freed and the records' generation and nextFree
  std::atomic<OpenFile*> chunks[kChunks] = {};
  size_t made = 0;
  OpenFile* freed = nullptr;
};
HandleTable& table() {
  static HandleTable* t = new HandleTable;  // handles may be closed during exit
  return *t;
}

// The record a handle value names, whatever it is open under now; null when none.
OpenFile* recordOf(HandleTable& t, HANDLE handle) {
  const intptr_t value = reinterpret_cast<intptr_t>(handle);
  if (value < kFirstHandle || (value - kFirstHandle) % 4 != 0) return nullptr;
  const size_t slot = static_cast<size_t>((value - kFirstHandle) / 4) % kSlots;
  OpenFile* chunk = t.chunks[slot / kChunk].load(std::memory_order_acquire);
  return chunk != nullptr ? &chunk[slot % kChunk] : nullptr;
}

void releaseObjects(DEVICE_OBJECT* device, FILE_OBJECT* file) {
  if (file != nullptr) ExFreePool(file);
  if (device != nullptr) ObDereferenceObject(device);
}

[[gnu::hot]] void unpin(OpenFile* f) {
  if (f->users.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  releaseObjects(f->device, f->file);
  f->device = nullptr;
  f->file = nullptr;
  HandleTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  f->nextFree = t.freed;
  t.freed = f;
}

// The open record of a handle, pinned for one call; null when the handle is not open.
[[gnu::hot]] OpenFile* pin(HANDLE handle) {
  OpenFile* f = recordOf(table(), handle);
  if (f == nullptr) return nullptr;
  long n = f->users.load(std::memory_order_relaxed);
  do {
    if (n == 0) return nullptr;
  } while (!f->users.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed));
  if (f->handle.load(std::memory_order_acquire) != reinterpret_cast<intptr_t>(handle)) {
    unpin(f);  // open again under another value
    return nullptr;
  }
  return f;
}

struct Pinned {
  OpenFile* f;
  explicit Pinned(HANDLE handle) : f(pin(handle)) {}
  ~Pinned() {
    if (f != nullptr) unpin(f);
  }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
};

DWORD errorFor(NTSTATUS status) {
  switch (status) {
    case STATUS_SUCCESS: return ERROR_SUCCESS;
    case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case STATUS_INVALID_DEVICE_REQUEST: return ERROR_INVALID_FUNCTION;
    case STATUS_NO_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_INSUFFICIENT_RESOURCES: return ERROR_NO_SYSTEM_RESOURCES;
    case STATUS_DELETE_PENDING: return ERROR_ACCESS_DENIED;
    case STATUS_ACCESS_VIOLATION: return ERROR_NOACCESS;
    case STATUS_CANCELLED: return ERROR_OPERATION_ABORTED;
    case STATUS_DEVICE_NOT_CONNECTED: return ERROR_DEVICE_NOT_CONNECTED;
    case STATUS_NO_SUCH_DEVICE:
    case STATUS_OBJECT_NAME_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case STATUS_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
    case STATUS_BUFFER_TOO_SMALL: return ERROR_INSUFFICIENT_BUFFER;
    default: return ERROR_GEN_FAILURE;
  }
}

BOOL fail(NTSTATUS status) {
  t_last.status = status;
  t_last.error = errorFor(status);
  return 0;
}

// Sends a threaded IRP to the top of the stack and waits for its outcome, only when the
// call answered STATUS_PENDING (so a request completed at once never has its event set).
[[gnu::hot]] NTSTATUS callAndWait(DEVICE_OBJECT* device, IRP* irp, IO_STATUS_BLOCK* ioStatus) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  irp->UserEvent = &event;
  irp->UserIosb = ioStatus;
  irp->Flags |= IRP_FREE_AT_COMPLETION_ | IRP_SIGNAL_ONLY_IF_PENDING_;
  irp->IoStatus.Status = STATUS_SUCCESS;
  NTSTATUS status = IoCallDriver(device, irp);  // the IRP may be gone after this
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, UserMode, FALSE, nullptr);
    status = ioStatus->Status;
  }
  return status;
}

NTSTATUS sendFileRequest(DEVICE_OBJECT* device, FILE_OBJECT* file, UCHAR major) {
  IRP* irp = IoAllocateIrp(device->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->FileObject = file;
  IO_STATUS_BLOCK ioStatus{};
  return callAndWait(device, irp, &ioStatus);
}

// A record for a new open: a closed one, or a new one; null when kSlots are open.
OpenFile* takeRecord(HandleTable& t, intptr_t* value) {
  std::lock_guard<std::mutex> guard(t.lock);
  OpenFile* f = t.freed;
  if (f != nullptr) {
    t.freed = f->nextFree;
    ++f->generation;
  } else {
    if (t.made == kSlots) return nullptr;
    const size_t slot = t.made++;
    OpenFile* chunk = t.chunks[slot / kChunk].load(std::memory_order_relaxed);
    if (chunk == nullptr) {
      chunk = new OpenFile[kChunk];
      t.chunks[slot / kChunk].store(chunk, std::memory_order_release);
    }
    f = &chunk[slot % kChunk];
    f->slot = slot;
  }
  *value = kFirstHandle + 4 * static_cast<intptr_t>(f->slot + f->generation * kSlots);
  return f;
}

// Gives back a record taken for an open that failed, as if it had not been taken.
void giveBackRecord(HandleTable& t, OpenFile* f) {
  std::lock_guard<std::mutex> guard(t.lock);
  --f->generation;  // wraps for a new record: the next take makes it 0 again
  f->nextFree = t.freed;
  t.freed = f;
}

}  // namespace

HANDLE CreateFileA(const char* fileName, DWORD, DWORD, void*, DWORD, DWORD, HANDLE) {
  static const char prefix[] = "\\\\.\\";
  if (fileName == nullptr || std::strncmp(fileName, prefix, 4) != 0 || fileName[4] == 0) {
    fail(STATUS_OBJECT_NAME_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string link = u"\\??\\";
  for (const char* c = fileName + 4; *c != 0; ++c) link.push_back(static_cast<char16_t>(static_cast<unsigned char>(*c)));
  DEVICE_OBJECT* named = ObReferenceDeviceByName(link.c_str());
  if (named == nullptr) {
    fail(STATUS_OBJECT_NAME_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  DEVICE_OBJECT* device = IoGetAttachedDeviceReference(named);
  ObDereferenceObject(named);
  if (InterlockedRead(&device->Deleted_) != 0) {
    releaseObjects(device, nullptr);
    fail(STATUS_NO_SUCH_DEVICE);
    return INVALID_HANDLE_VALUE;
  }
  auto* file = static_cast<FILE_OBJECT*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FILE_OBJECT), kFileTag));
  if (file == nullptr) {
    releaseObjects(device, nullptr);
    fail(STATUS_INSUFFICIENT_RESOURCES);
    return INVALID_HANDLE_VALUE;
  }
  std::memset(file, 0, sizeof(FILE_OBJECT));
  file->DeviceObject = device;
  // The record first: with none left the device never sees the open.
  intptr_t value = 0;
  OpenFile* f = takeRecord(table(), &value);
  if (f == nullptr) {
    releaseObjects(device, file);
    fail(STATUS_INSUFFICIENT_RESOURCES);
    return INVALID_HANDLE_VALUE;
  }
  NTSTATUS status = sendFileRequest(device, file, IRP_MJ_CREATE);
  if (!NT_SUCCESS(status)) {
    giveBackRecord(table(), f);
    releaseObjects(device, file);
    fail(status);
    return INVALID_HANDLE_VALUE;
  }
  f->device = device;
  f->file = file;
  f->handle.store(value, std::memory_order_relaxed);
  f->users.store(1, std::memory_order_release);  // open: calls may pin it from here
  t_last.status = STATUS_SUCCESS;
  t_last.error = ERROR_SUCCESS;
  return reinterpret_cast<HANDLE>(value);
}

[[gnu::hot]] BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, void* inBuffer, DWORD inBufferSize, void* outBuffer,
                     DWORD outBufferSize, DWORD* bytesReturned, void* overlapped) {
  if (bytesReturned != nullptr) *bytesReturned = 0;
  if (overlapped != nullptr) return fail(STATUS_NOT_SUPPORTED);
  Pinned pinned(device);
  OpenFile* f = pinned.f;
  if (f == nullptr) {
    t_last.status = STATUS_INVALID_PARAMETER;
    t_last.error = ERROR_INVALID_HANDLE;
    return 0;
  }
  if ((inBufferSize != 0 && inBuffer == nullptr) || (outBufferSize != 0 && outBuffer == nullptr))
    return fail(STATUS_ACCESS_VIOLATION);
  ULONG method = ioControlCode & 3;
  DWORD systemSize = 0;
  if (method == METHOD_BUFFERED) systemSize = std::max(inBufferSize, outBufferSize);
  else if (method != METHOD_NEITHER) systemSize = inBufferSize;
  // A small system buffer and the output's MDL come in the IRP's own block.
  const bool direct = (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) && outBufferSize != 0;
  void* inlineBuffer = nullptr;
  MDL* inlineMdl = nullptr;
  IRP* irp = IoAllocateIrpWithBuffer_(f->device->StackSize, systemSize <= kInlineBuffer ? systemSize : 0,
                                      &inlineBuffer, direct ? &inlineMdl : nullptr);
  if (irp == nullptr) return fail(STATUS_INSUFFICIENT_RESOURCES);
  // Undoes what was set up so far when the request cannot be sent.
  auto abandon = [irp](NTSTATUS status) {
    if (irp->Flags & IRP_DEALLOCATE_BUFFER) ExFreePool(irp->AssociatedIrp.SystemBuffer);
    IoFreeIrp(irp);
    return fail(status);
  };
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  next->FileObject = f->file;
  next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
  next->Parameters.DeviceIoControl.InputBufferLength = inBufferSize;
  next->Parameters.DeviceIoControl.OutputBufferLength = outBufferSize;
  if (method == METHOD_NEITHER) {
    next->Parameters.DeviceIoControl.Type3InputBuffer = inBuffer;
    irp->UserBuffer = outBuffer;
  } else {
    if (inlineBuffer != nullptr) {
      if (inBufferSize != 0) std::memcpy(inlineBuffer, inBuffer, inBufferSize);
      irp->AssociatedIrp.SystemBuffer = inlineBuffer;
      irp->Flags |= IRP_BUFFERED_IO;
    } else if (systemSize != 0) {
      void* system = ExAllocatePoolWithTag(NonPagedPool, systemSize, kBufferTag);
      if (system == nullptr) return abandon(STATUS_INSUFFICIENT_RESOURCES);
      if (inBufferSize != 0) std::memcpy(system, inBuffer, inBufferSize);
      std::memset(static_cast<char*>(system) + inBufferSize, 0, systemSize - inBufferSize);
      irp->AssociatedIrp.SystemBuffer = system;
      irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    }
    if (method == METHOD_BUFFERED) {
      if (outBufferSize != 0) irp->Flags |= IRP_INPUT_OPERATION;
      irp->UserBuffer = outBuffer;
      irp->UserBufferLength_ = outBufferSize;
    } else if (direct) {
      MDL* mdl = inlineMdl;
      MmInitializeMdl(mdl, outBuffer, outBufferSize);
      irp->MdlAddress = mdl;
      NTSTATUS locked = MmProbeAndLockPages(mdl, UserMode, method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
      if (!NT_SUCCESS(locked)) return abandon(locked);
    }
  }
  IO_STATUS_BLOCK ioStatus{STATUS_SUCCESS, 0};
  NTSTATUS status = callAndWait(f->device, irp, &ioStatus);
  if (!NT_SUCCESS(status)) return fail(status);
  if (bytesReturned != nullptr) {
    ULONG_PTR n = ioStatus.Information;
    if (method == METHOD_BUFFERED) n = std::min<ULONG_PTR>(n, outBufferSize);
    *bytesReturned = static_cast<DWORD>(n);
  }
  t_last.status = status;
  t_last.error = ERROR_SUCCESS;
  return 1;
}

BOOL CloseHandle(HANDLE handle) {
  HandleTable& t = table();
  OpenFile* f = recordOf(t, handle);
  {
    // One close wins; later calls no longer pin the record.
    std::lock_guard<std::mutex> guard(t.lock);
    if (f == nullptr || f->users.load(std::memory_order_acquire) == 0 ||
        f->handle.load(std::memory_order_relaxed) != reinterpret_cast<intptr_t>(handle)) {
      t_last.status = STATUS_INVALID_PARAMETER;
      t_last.error = ERROR_INVALID_HANDLE;
      return 0;
    }
    f->handle.store(0, std::memory_order_relaxed);
  }
  // The table's reference is now ours: the objects live until it and the running calls'
  // pins are let go. A device already torn down gets no more requests.
  if (InterlockedRead(&f->device->Deleted_) == 0) {
    sendFileRequest(f->device, f->file, IRP_MJ_CLEANUP);
    sendFileRequest(f->device, f->file, IRP_MJ_CLOSE);
  }
  unpin(f);
  t_last.status = STATUS_SUCCESS;
  t_last.error = ERROR_SUCCESS;
  return 1;
}

DWORD GetLastError() { return t_last.error; }
int32_t GetLastNtStatus() { return t_last.status; }

}  // namespace deviceio
}  // namespace win32
