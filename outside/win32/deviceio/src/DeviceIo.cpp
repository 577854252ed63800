/*
 * Turns handle-based calls into IRPs for a device stack. CreateFileA resolves the link, sends the
 * create request and only then enters an OpenFile in the handle table; DeviceIoControl looks that
 * entry up and sends a request built from the caller's buffers; CloseHandle removes the entry and
 * sends cleanup, then close. Requests that get sent go through callAndWait, which makes them
 * synchronous. The table lock covers the map alone and is not held while a driver runs. Outcomes
 * are left in two thread-local values.
 */
#include "win32/DeviceIo.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "wdm/Kernel.h"

using namespace kwdm;

namespace win32 {
namespace deviceio {

namespace {

constexpr ULONG kFileTag = PoolTag('F', 'i', 'l', 'e');
constexpr ULONG kBufferTag = PoolTag('U', 'B', 'u', 'f');

// Written as a pair, so the two describe the same call; success resets them too.
thread_local DWORD t_lastError = ERROR_SUCCESS;
thread_local int32_t t_lastStatus = STATUS_SUCCESS;

// One open handle: the top of the device's stack (referenced) and the file
// object the driver saw at create. Shared by the calls running on it, so a
// close during a call leaves the objects alive until that call returns.
struct OpenFile {
  DEVICE_OBJECT* device = nullptr;
  FILE_OBJECT* file = nullptr;
  // Also runs for a half-built object when CreateFileA gives up early, hence the null checks. The
  // file object points at the device, so it goes first.
  ~OpenFile() {
    if (file != nullptr) ExFreePool(file);
    if (device != nullptr) ObDereferenceObject(device);
  }
};

struct HandleTable {
  std::mutex lock;  // guards files and next
  std::map<intptr_t, std::shared_ptr<OpenFile>> files;
  // Grows by 4 for each open (0x100, 0x104, ...) and does not go back on close, so a stale handle
  // finds no entry instead of somebody else's file.
  intptr_t next = 0x100;
};

HandleTable& table() {
  static HandleTable* t = new HandleTable;  // handles may be closed during exit
  return *t;
}

// Several statuses can share one error: a missing name and a deleted device both give
// ERROR_FILE_NOT_FOUND. Unlisted statuses become ERROR_GEN_FAILURE, and only GetLastNtStatus still
// tells them apart.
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

// Returns 0 so that a BOOL function can record the failure and return in one statement.
BOOL fail(NTSTATUS status) {
  t_lastStatus = status;
  t_lastError = errorFor(status);
  return 0;
}

// Returns a counted reference taken under the lock, so the caller can use the file unlocked while
// another thread closes the handle.
std::shared_ptr<OpenFile> lookup(HANDLE handle) {
  HandleTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.files.find(reinterpret_cast<intptr_t>(handle));
  return it == t.files.end() ? nullptr : it->second;
}

// Sends a threaded IRP to the top of the stack and waits for its outcome.
NTSTATUS callAndWait(DEVICE_OBJECT* device, IRP* irp, IO_STATUS_BLOCK* ioStatus) {
  // The event and the caller's status block live on this thread's stack and completion writes to
  // them, so a pending request must be waited for before returning.
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  irp->UserEvent = &event;
  irp->UserIosb = ioStatus;
  // Completion frees the IRP, so nobody here may free it once it is sent; abandon in
  // DeviceIoControl frees only unsent ones.
  irp->Flags |= IRP_FREE_AT_COMPLETION_;
  irp->IoStatus.Status = STATUS_SUCCESS;
  NTSTATUS status = IoCallDriver(device, irp);  // the IRP may be gone after this
  if (status == STATUS_PENDING) {
    // No timeout: the call lasts until the driver completes the request. The real result is then
    // in the status block, as the returned value said only "pending".
    KeWaitForSingleObject(&event, Executive, UserMode, FALSE, nullptr);
    status = ioStatus->Status;
  }
  return status;
}

NTSTATUS sendFileRequest(OpenFile& f, UCHAR major) {
  // One stack location for each driver layer, counted from the top device.
  IRP* irp = IoAllocateIrp(f.device->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->FileObject = f.file;
  IO_STATUS_BLOCK ioStatus{};
  return callAndWait(f.device, irp, &ioStatus);
}

}  // namespace

HANDLE CreateFileA(const char* fileName, DWORD, DWORD, void*, DWORD, DWORD, HANDLE) {
  static const char prefix[] = "\\\\.\\";
  // strncmp stops at the terminator, so index 4 is read only once four characters have matched.
  // The bare prefix is refused too.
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
  auto f = std::make_shared<OpenFile>();
  // Requests must enter at the top of the stack, so filters attached above the named device see
  // them. From here on, f owns this reference and drops it on each failure return.
  f->device = IoGetAttachedDeviceReference(named);
  ObDereferenceObject(named);
  if (InterlockedRead(&f->device->Deleted_) != 0) {
    fail(STATUS_NO_SUCH_DEVICE);
    return INVALID_HANDLE_VALUE;
  }
  f->file = static_cast<FILE_OBJECT*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FILE_OBJECT), kFileTag));
  if (f->file == nullptr) {
    fail(STATUS_INSUFFICIENT_RESOURCES);
    return INVALID_HANDLE_VALUE;
  }
  std::memset(f->file, 0, sizeof(FILE_OBJECT));
  f->file->DeviceObject = f->device;
  // Sent before the handle exists, so no other thread can use a file the driver has not accepted.
  // After a refusal, f is simply destroyed, with no cleanup or close request.
  NTSTATUS status = sendFileRequest(*f, IRP_MJ_CREATE);
  if (!NT_SUCCESS(status)) {
    fail(status);
    return INVALID_HANDLE_VALUE;
  }
  HandleTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  intptr_t value = t.next;
  t.next += 4;
  t.files[value] = std::move(f);
  t_lastStatus = STATUS_SUCCESS;
  t_lastError = ERROR_SUCCESS;
  return reinterpret_cast<HANDLE>(value);
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, void* inBuffer, DWORD inBufferSize, void* outBuffer,
                     DWORD outBufferSize, DWORD* bytesReturned, void* overlapped) {
  // Cleared first, so each failure below reports 0 bytes.
  if (bytesReturned != nullptr) *bytesReturned = 0;
  if (overlapped != nullptr) return fail(STATUS_NOT_SUPPORTED);
  std::shared_ptr<OpenFile> f = lookup(device);
  if (!f) {
    // Set by hand because fail would map this status to ERROR_INVALID_PARAMETER.
    t_lastStatus = STATUS_INVALID_PARAMETER;
    t_lastError = ERROR_INVALID_HANDLE;
    return 0;
  }
  // A null buffer is fine as long as its size is 0.
  if ((inBufferSize != 0 && inBuffer == nullptr) || (outBufferSize != 0 && outBuffer == nullptr))
    return fail(STATUS_ACCESS_VIOLATION);
  IRP* irp = IoAllocateIrp(f->device->StackSize, FALSE);
  if (irp == nullptr) return fail(STATUS_INSUFFICIENT_RESOURCES);
  ULONG method = ioControlCode & 3;
  // Undoes what was set up so far when the request cannot be sent.
  auto abandon = [irp](NTSTATUS status) {
    // A failed probe leaves an MDL that is not locked, so only locked pages are unlocked, and that
    // before the MDL is freed.
    if (irp->MdlAddress != nullptr) {
      if (irp->MdlAddress->Locked_) MmUnlockPages(irp->MdlAddress);
      IoFreeMdl(irp->MdlAddress);
    }
    if (irp->AssociatedIrp.SystemBuffer != nullptr) ExFreePool(irp->AssociatedIrp.SystemBuffer);
    IoFreeIrp(irp);
    return fail(status);
  };
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  next->FileObject = f->file;
  next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
  next->Parameters.DeviceIoControl.InputBufferLength = inBufferSize;
  next->Parameters.DeviceIoControl.OutputBufferLength = outBufferSize;
  // The driver gets the caller's raw pointers; nothing is copied or locked.
  if (method == METHOD_NEITHER) {
    next->Parameters.DeviceIoControl.Type3InputBuffer = inBuffer;
    irp->UserBuffer = outBuffer;
  } else {
    // Buffered requests share one system buffer for both directions, so it takes the larger size:
    // 16 bytes in and 64 out give 64, the first 16 copied and the other 48 zero.
    DWORD systemSize = method == METHOD_BUFFERED ? std::max(inBufferSize, outBufferSize) : inBufferSize;
    if (systemSize != 0) {
      void* system = ExAllocatePoolWithTag(NonPagedPool, systemSize, kBufferTag);
      if (system == nullptr) return abandon(STATUS_INSUFFICIENT_RESOURCES);
      std::memset(system, 0, systemSize);
      if (inBufferSize != 0) std::memcpy(system, inBuffer, inBufferSize);
      irp->AssociatedIrp.SystemBuffer = system;
      irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    }
    if (method == METHOD_BUFFERED) {
      // Asks completion to copy the system buffer back to UserBuffer.
      if (outBufferSize != 0) irp->Flags |= IRP_INPUT_OPERATION;
      irp->UserBuffer = outBuffer;
      irp->UserBufferLength_ = outBufferSize;
    } else if (outBufferSize != 0) {
      // Passing the IRP hangs the MDL on irp->MdlAddress, where abandon finds it.
      MDL* mdl = IoAllocateMdl(outBuffer, outBufferSize, FALSE, FALSE, irp);
      if (mdl == nullptr) return abandon(STATUS_INSUFFICIENT_RESOURCES);
      // Access is seen from the driver's side: with METHOD_IN_DIRECT it reads the caller's "out"
      // buffer, otherwise it writes it.
      NTSTATUS locked = MmProbeAndLockPages(mdl, UserMode, method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
      if (!NT_SUCCESS(locked)) return abandon(locked);
    }
  }
  IO_STATUS_BLOCK ioStatus{STATUS_SUCCESS, 0};
  NTSTATUS status = callAndWait(f->device, irp, &ioStatus);
  if (!NT_SUCCESS(status)) return fail(status);
  if (bytesReturned != nullptr) {
    ULONG_PTR n = ioStatus.Information;
    // A driver may report more than fits: 100 bytes for a 64-byte buffer is returned as 64.
    if (method == METHOD_BUFFERED) n = std::min<ULONG_PTR>(n, outBufferSize);
    *bytesReturned = static_cast<DWORD>(n);
  }
  t_lastStatus = status;
  t_lastError = ERROR_SUCCESS;
  return 1;
}

BOOL CloseHandle(HANDLE handle) {
  // Declared outside the locked block, so the requests and the final release run without the table
  // lock. Of two threads closing one handle, only the one that erases the entry gets past the
  // lookup.
  std::shared_ptr<OpenFile> f;
  {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.files.find(reinterpret_cast<intptr_t>(handle));
    if (it == t.files.end()) {
      t_lastStatus = STATUS_INVALID_PARAMETER;
      t_lastError = ERROR_INVALID_HANDLE;
      return 0;
    }
    f = std::move(it->second);
    t.files.erase(it);
  }
  // A device already torn down gets no more requests; the objects are kept
  // alive by our reference until here.
  if (InterlockedRead(&f->device->Deleted_) == 0) {
    // Cleanup goes before close, as drivers expect. Both results are ignored: the handle is
    // already gone, so the close succeeds regardless.
    sendFileRequest(*f, IRP_MJ_CLEANUP);
    sendFileRequest(*f, IRP_MJ_CLOSE);
  }
  t_lastStatus = STATUS_SUCCESS;
  t_lastError = ERROR_SUCCESS;
  return 1;
}

DWORD GetLastError() { return t_lastError; }
int32_t GetLastNtStatus() { return t_lastStatus; }

}  // namespace deviceio
}  // namespace win32
