// The I/O manager of our kernel layer: driver and device objects with their
// stacks, the object manager's names and symbolic links, IRPs with their stack
// locations and completion rules, MDLs, and device interfaces.
//
// Every call may run on any thread. Device objects are reference counted:
// IoDeleteDevice removes the name and marks the object; the memory goes back
// to the pool when the last reference is dropped.
#pragma once

#include "wdm/Pnp.h"
#include "wdm/Pool.h"
#include "wdm/Power.h"
#include "wdm/Sync.h"
#include "wdm/Types.h"

namespace kwdm {

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
struct IRP;
struct MDL;

using PDRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo);
using PDRIVER_UNLOAD = void (*)(DRIVER_OBJECT* driver);
using PDRIVER_INITIALIZE = NTSTATUS (*)(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath);
using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp, PVOID context);
using PDRIVER_CANCEL = void (*)(DEVICE_OBJECT* device, IRP* irp);

constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_READ = 0x03;
constexpr UCHAR IRP_MJ_WRITE = 0x04;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
constexpr UCHAR IRP_MJ_POWER = 0x16;
constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr UCHAR IRP_MJ_PNP = 0x1B;
constexpr int IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

constexpr ULONG FILE_DEVICE_UNKNOWN = 0x22;
constexpr ULONG FILE_DEVICE_BUS_EXTENDER = 0x2A;

// Device object flags.
constexpr ULONG DO_BUFFERED_IO = 0x0004;
constexpr ULONG DO_EXCLUSIVE = 0x0008;
constexpr ULONG DO_DIRECT_IO = 0x0010;
constexpr ULONG DO_DEVICE_INITIALIZING = 0x0080;
constexpr ULONG DO_POWER_PAGABLE = 0x2000;

// Control-code helpers.
constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG METHOD_IN_DIRECT = 1;
constexpr ULONG METHOD_OUT_DIRECT = 2;
constexpr ULONG METHOD_NEITHER = 3;
constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG CTL_CODE(ULONG deviceType, ULONG function, ULONG method, ULONG access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

struct DRIVER_EXTENSION {
  DRIVER_OBJECT* DriverObject;
  PDRIVER_ADD_DEVICE AddDevice;
};

struct DRIVER_OBJECT {
  DEVICE_OBJECT* DeviceObject;  // first device of the driver's list
  DRIVER_EXTENSION* DriverExtension;
  UNICODE_STRING DriverName;
  PDRIVER_UNLOAD DriverUnload;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
  DRIVER_EXTENSION Extension_;  // storage behind DriverExtension
};

struct DEVICE_OBJECT {
  DRIVER_OBJECT* DriverObject;
  DEVICE_OBJECT* NextDevice;      // next device of the same driver
  DEVICE_OBJECT* AttachedDevice;  // the device attached on top of this one
  PVOID DeviceExtension;          // zeroed at creation
  ULONG Flags;
  ULONG Characteristics;
  ULONG DeviceType;
  CCHAR StackSize;
  // Layer-private from here.
  DEVICE_OBJECT* AttachedTo_;  // the device this one sits on
  volatile LONG References_;
  volatile LONG Deleted_;
  volatile LONG PowerStarts_;  // PoStartNextPowerIrp calls, for tests
  WCHAR Name_[128];
};

struct FILE_OBJECT {
  DEVICE_OBJECT* DeviceObject;
  PVOID FsContext;
  UNICODE_STRING FileName;
};

struct IO_STATUS_BLOCK {
  NTSTATUS Status;
  ULONG_PTR Information;
};

// Stack location control bits.
constexpr UCHAR SL_PENDING_RETURNED = 0x01;
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  // The members below are kept apart (not overlapping) so that a request of
  // one kind never reads another kind's bytes.
  struct {
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
    struct {
      ULONG SystemContext;
      POWER_STATE_TYPE Type;
      POWER_STATE State;
      POWER_ACTION ShutdownType;
    } Power;
    struct {
      DEVICE_CAPABILITIES* Capabilities;
    } DeviceCapabilities;
  } Parameters;
  DEVICE_OBJECT* DeviceObject;
  FILE_OBJECT* FileObject;
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
};

// IRP flags.
constexpr ULONG IRP_BUFFERED_IO = 0x0010;
constexpr ULONG IRP_DEALLOCATE_BUFFER = 0x0020;
constexpr ULONG IRP_INPUT_OPERATION = 0x0040;
constexpr ULONG IRP_FREE_AT_COMPLETION_ = 0x10000;  // layer-private: a "threaded" IRP

struct IRP {
  CCHAR StackCount;
  CCHAR CurrentLocation;  // StackCount + 1 before the first IoCallDriver
  BOOLEAN PendingReturned;
  BOOLEAN Cancel;
  ULONG Flags;
  IO_STATUS_BLOCK IoStatus;
  struct {
    PVOID SystemBuffer;
  } AssociatedIrp;
  MDL* MdlAddress;
  PVOID UserBuffer;
  KEVENT* UserEvent;
  IO_STATUS_BLOCK* UserIosb;
  PDRIVER_CANCEL CancelRoutine;  // read and written by interlocked exchange
  ULONG UserBufferLength_;       // layer-private: bytes to copy back for buffered I/O
  IO_STACK_LOCATION* Stack_;     // StackCount locations, owned by the IRP
};

// Memory descriptor: a caller's buffer, locked for reading or writing.
enum LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };
enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };

struct MDL {
  MDL* Next;
  PVOID StartVa;
  ULONG ByteCount;
  LONG Locked_;               // layer-private: pages locked
  LOCK_OPERATION Operation_;  // access the pages were locked for
};

// --- driver and device objects, names and links -------------------------

// Creates a driver object and runs its entry routine. The default dispatch
// routine answers STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS IoCreateDriver(const WCHAR* name, PDRIVER_INITIALIZE entry, DRIVER_OBJECT** driverOut);
// Calls the unload routine and frees the driver object; its devices must be gone.
void IoDeleteDriver(DRIVER_OBJECT* driver);

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, UNICODE_STRING* name, ULONG deviceType,
                        ULONG characteristics, BOOLEAN exclusive, DEVICE_OBJECT** deviceOut);
void IoDeleteDevice(DEVICE_OBJECT* device);
NTSTATUS IoCreateSymbolicLink(UNICODE_STRING* linkName, UNICODE_STRING* deviceName);
NTSTATUS IoDeleteSymbolicLink(UNICODE_STRING* linkName);
// Attaches source on top of the stack that target belongs to; returns the
// device it was attached to (the old top), or null when that stack is going away.
DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target);
void IoDetachDevice(DEVICE_OBJECT* target);
DEVICE_OBJECT* IoGetAttachedDevice(DEVICE_OBJECT* device);
// Top of the stack, with a reference the caller drops with ObDereferenceObject.
DEVICE_OBJECT* IoGetAttachedDeviceReference(DEVICE_OBJECT* device);
void ObReferenceObject(DEVICE_OBJECT* device);
void ObDereferenceObject(DEVICE_OBJECT* device);

// Object manager look-ups ("\DosDevices\X" and "\??\X" are the same link).
// Returns the device that the link (or device name) names, with a reference; or null.
DEVICE_OBJECT* ObReferenceDeviceByName(const WCHAR* name);
bool ObNameExists(const WCHAR* name);
// Lets a test occupy a link name as another driver would; returns false when taken.
bool ObReserveLinkName(const WCHAR* linkName, const WCHAR* target);

// --- IRPs ------------------------------------------------------------------

IRP* IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
void IoFreeIrp(IRP* irp);
// Builds a threaded IRP for major IRP_MJ_(INTERNAL_)DEVICE_CONTROL. On final
// completion it copies its status to ioStatus and signals event, unless it
// failed without ever having been pending; then it is freed either way.
IRP* IoBuildDeviceIoControlRequest(ULONG ioControlCode, DEVICE_OBJECT* device, PVOID inputBuffer,
                                   ULONG inputLength, PVOID outputBuffer, ULONG outputLength,
                                   BOOLEAN internalDeviceIoControl, KEVENT* event, IO_STATUS_BLOCK* ioStatus);

inline IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) { return &irp->Stack_[irp->CurrentLocation - 1]; }
inline IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp) { return &irp->Stack_[irp->CurrentLocation - 2]; }
inline void IoSkipCurrentIrpStackLocation(IRP* irp) { irp->CurrentLocation++; }
void IoCopyCurrentIrpStackLocationToNext(IRP* irp);
void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN onSuccess,
                            BOOLEAN onError, BOOLEAN onCancel);
inline void IoMarkIrpPending(IRP* irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }
// Hands the IRP to the driver of device (the next stack location becomes current).
NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp);
// Walks the IRP up its stack, calling completion routines by their flags and
// stopping when one returns STATUS_MORE_PROCESSING_REQUIRED; a later call
// continues from there. At the top a threaded IRP is finished and freed.
void IoCompleteRequest(IRP* irp, CCHAR priorityBoost);
constexpr CCHAR IO_NO_INCREMENT = 0;
// Sets the cancel flag and calls the cancel routine, if one is set. Returns
// whether a routine was called.
BOOLEAN IoCancelIrp(IRP* irp);
// Returns the previous routine (interlocked exchange).
PDRIVER_CANCEL IoSetCancelRoutine(IRP* irp, PDRIVER_CANCEL routine);

// --- MDLs ------------------------------------------------------------------

MDL* IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, IRP* irp);
void IoFreeMdl(MDL* mdl);
// Locks the pages of the buffer for the given access. The kernel raises an
// exception when the buffer cannot be accessed that way; this layer has no
// structured exceptions and answers STATUS_ACCESS_VIOLATION instead.
NTSTATUS MmProbeAndLockPages(MDL* mdl, KPROCESSOR_MODE mode, LOCK_OPERATION operation);
void MmUnlockPages(MDL* mdl);
PVOID MmGetSystemAddressForMdlSafe(MDL* mdl, MM_PAGE_PRIORITY priority);
inline ULONG MmGetMdlByteCount(const MDL* mdl) { return mdl->ByteCount; }
inline PVOID MmGetMdlVirtualAddress(const MDL* mdl) { return mdl->StartVa; }

// Test access to the memory model.
namespace Memory {
// Marks a user buffer as readable only: probing it for write access fails.
void registerReadOnly(const void* address, size_t length);
void unregisterReadOnly(const void* address);
// Records a write through an MDL that was locked for reading only (the bus calls it).
void noteWriteThroughReadLock(const MDL* mdl);
int writesThroughReadLock();
void resetWritesThroughReadLock();
}  // namespace Memory

// --- device interfaces -------------------------------------------------------

NTSTATUS IoRegisterDeviceInterface(DEVICE_OBJECT* pdo, const GUID* interfaceClass, UNICODE_STRING* referenceString,
                                   UNICODE_STRING* symbolicLinkName);
NTSTATUS IoSetDeviceInterfaceState(UNICODE_STRING* symbolicLinkName, BOOLEAN enable);

namespace DeviceInterfaces {
// Number of registered interfaces of the class, and of those enabled.
int registeredCount(const GUID& interfaceClass);
int enabledCount(const GUID& interfaceClass);
}  // namespace DeviceInterfaces

}  // namespace kwdm
