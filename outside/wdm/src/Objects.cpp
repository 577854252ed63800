// Driver and device objects, device stacks, the object manager's name and link
// tables, and the device-interface registry. One lock (objectLock) guards the
// tables and every stack's AttachedDevice/AttachedTo_ links.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "wdm/Io.h"

namespace kwdm {
namespace {

using WString = std::u16string;

// Keeps driver and device objects in pool memory and finds devices by name, either directly or
// through one link. Creating a driver runs its entry routine, which can create devices that are
// then chained on that driver and attached into stacks. A device starts with one reference.
// Deleting it removes it from the tables and drops that reference, but the memory lasts until the
// last holder lets go. The lock is not recursive, so driver entry and unload routines run without
// it and may call back in here.
struct InterfaceEntry {
  GUID guid;
  DEVICE_OBJECT* pdo;
  bool enabled;
};

struct Objects {
  std::mutex lock;  // guards the maps below and the stack links of every device
  std::map<WString, DEVICE_OBJECT*> devices;  // device name -> object
  std::map<WString, WString> links;           // normalised link name -> target name
  std::map<WString, InterfaceEntry> interfaces;  // interface link -> registration
};

Objects& objects() {
  static Objects* o = new Objects;  // never destroyed
  return *o;
}

constexpr ULONG kDeviceTag = PoolTag('D', 'e', 'v', 'o');
constexpr ULONG kDriverTag = PoolTag('D', 'r', 'v', 'o');
constexpr ULONG kInterfaceTag = PoolTag('I', 'n', 't', 'f');

// Length counts bytes and the buffer need not be terminated, so the character count comes from
// Length alone.
WString toString(const UNICODE_STRING* s) { return WString(s->Buffer, s->Length / sizeof(WCHAR)); }

// "\DosDevices\X" and "\??\X" name the same link.
WString normaliseLink(const WString& name) {
  // A plain array: threads may still open links while the process's statics are destroyed.
  static constexpr WCHAR dos[] = u"\\DosDevices\\";
  // The -1 drops the terminator, leaving 12 characters to match.
  constexpr size_t dosLength = sizeof dos / sizeof dos[0] - 1;
  if (name.compare(0, dosLength, dos) == 0) return u"\\??\\" + name.substr(dosLength);
  return name;
}

// Expects a name that has been through normaliseLink; the "\DosDevices\" spelling is not
// recognised here.
bool isLinkName(const WString& name) { return name.compare(0, 4, u"\\??\\") == 0; }

// Fills every MajorFunction slot the driver leaves alone. The status is set before completion, and
// the IRP is not touched afterwards because completing it gives it up.
NTSTATUS defaultDispatch(DEVICE_OBJECT*, IRP* irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

WString guidText(const GUID& g) {
  // The text is 38 characters: 32 hex digits, 4 dashes and 2 braces. With the terminator it fits
  // in 40.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  WString w;
  for (const char* c = text; *c != 0; ++c) w.push_back(static_cast<WCHAR>(*c));
  return w;
}

}  // namespace

// If entry fails, only the driver object is freed here. The entry routine must already have
// deleted any devices it created, since they point back to this driver.
NTSTATUS IoCreateDriver(const WCHAR* name, PDRIVER_INITIALIZE entry, DRIVER_OBJECT** driverOut) {
  *driverOut = nullptr;
  auto* driver = static_cast<DRIVER_OBJECT*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DRIVER_OBJECT), kDriverTag));
  if (driver == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // ExAllocatePoolWithTag returns memory filled with 0xA5, so without this the device list and
  // DriverUnload would hold garbage pointers.
  std::memset(driver, 0, sizeof *driver);
  driver->DriverExtension = &driver->Extension_;
  driver->Extension_.DriverObject = driver;
  // DriverName borrows the caller's buffer, so name must stay valid as long as the driver object
  // is used.
  RtlInitUnicodeString(&driver->DriverName, name);
  // Set before entry runs, so the driver's own handlers replace these defaults.
  for (auto& f : driver->MajorFunction) f = defaultDispatch;
  UNICODE_STRING registryPath;
  RtlInitUnicodeString(&registryPath, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\driver");
  NTSTATUS status = entry(driver, &registryPath);
  if (!NT_SUCCESS(status)) {
    ExFreePool(driver);
    return status;
  }
  *driverOut = driver;
  return STATUS_SUCCESS;
}

// The driver's devices must be gone before the free, because IoDeleteDevice unlinks through
// device->DriverObject.
void IoDeleteDriver(DRIVER_OBJECT* driver) {
  if (driver->DriverUnload != nullptr) driver->DriverUnload(driver);
  ExFreePool(driver);
}

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, UNICODE_STRING* name, ULONG deviceType,
                        ULONG characteristics, BOOLEAN exclusive, DEVICE_OBJECT** deviceOut) {
  *deviceOut = nullptr;
  WString wname = name != nullptr ? toString(name) : WString();
  if (wname.size() >= 128) return STATUS_INVALID_PARAMETER;
  // Rounds up to a multiple of 16 to align the extension: a 200-byte object would put it at offset
  // 208.
  size_t extOffset = (sizeof(DEVICE_OBJECT) + 15) & ~size_t(15);
  // Object and extension share one block, so a single free releases both and the extension lives
  // exactly as long as the device.
  auto* device = static_cast<DEVICE_OBJECT*>(ExAllocatePoolWithTag(NonPagedPool, extOffset + extensionSize, kDeviceTag));
  if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The clearing also terminates Name_, which IoDeleteDevice reads back as a terminated string.
  std::memset(device, 0, extOffset + extensionSize);
  device->DriverObject = driver;
  device->DeviceExtension = extensionSize != 0 ? reinterpret_cast<char*>(device) + extOffset : nullptr;
  device->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
  device->Characteristics = characteristics;
  device->DeviceType = deviceType;
  device->StackSize = 1;
  device->References_ = 1;  // dropped by IoDeleteDevice
  std::copy(wname.begin(), wname.end(), device->Name_);
  Objects& o = objects();
  std::lock_guard<std::mutex> guard(o.lock);
  if (!wname.empty()) {
    // A device may share its name with neither another device nor a link. On collision nothing
    // points to the new block yet, so it is freed directly.
    if (o.devices.count(wname) != 0 || o.links.count(normaliseLink(wname)) != 0) {
      ExFreePool(device);
      return STATUS_OBJECT_NAME_COLLISION;
    }
    o.devices[wname] = device;
  }
  device->NextDevice = driver->DeviceObject;
  driver->DeviceObject = device;
  *deviceOut = device;
  return STATUS_SUCCESS;
}

// Takes the device out of the name table, its driver's list and the interface registry. Stack
// links stay as they are; IoDetachDevice clears those.
void IoDeleteDevice(DEVICE_OBJECT* device) {
  Objects& o = objects();
  {
    std::lock_guard<std::mutex> guard(o.lock);
    if (device->Deleted_) {
      std::fprintf(stderr, "kwdm: device deleted twice\n");
      std::abort();
    }
    // From here on IoAttachDeviceToDeviceStack refuses to attach on top of this device.
    device->Deleted_ = 1;
    if (device->Name_[0] != 0) o.devices.erase(WString(device->Name_));
    // Walking the address of each link lets the head and later entries be removed the same way.
    DEVICE_OBJECT** link = &device->DriverObject->DeviceObject;
    while (*link != nullptr && *link != device) link = &(*link)->NextDevice;
    if (*link == device) *link = device->NextDevice;
    for (auto it = o.interfaces.begin(); it != o.interfaces.end();) {
      if (it->second.pdo == device)
        it = o.interfaces.erase(it);
      else
        ++it;
    }
  }
  // Comes last because it may free the device that the steps above still read.
  ObDereferenceObject(device);
}

void ObReferenceObject(DEVICE_OBJECT* device) { InterlockedIncrement(&device->References_); }

// Whoever brings the count to zero frees the block, so a caller must not use the pointer after
// giving up its reference.
void ObDereferenceObject(DEVICE_OBJECT* device) {
  LONG left = InterlockedDecrement(&device->References_);
  if (left < 0) {
    std::fprintf(stderr, "kwdm: device object dereferenced too often\n");
    std::abort();
  }
  if (left == 0) ExFreePool(device);
}

// The target is stored without a lookup, so a link may be created before its device exists.
NTSTATUS IoCreateSymbolicLink(UNICODE_STRING* linkName, UNICODE_STRING* deviceName) {
  WString link = normaliseLink(toString(linkName));
  Objects& o = objects();
  std::lock_guard<std::mutex> guard(o.lock);
  if (o.links.count(link) != 0 || o.devices.count(link) != 0) return STATUS_OBJECT_NAME_COLLISION;
  o.links[link] = toString(deviceName);
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(UNICODE_STRING* linkName) {
  WString link = normaliseLink(toString(linkName));
  Objects& o = objects();
  std::lock_guard<std::mutex> guard(o.lock);
  return o.links.erase(link) != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// Returns false and keeps the old target if the link is already present. Unlike
// IoCreateSymbolicLink, it does not check device names.
bool ObReserveLinkName(const WCHAR* linkName, const WCHAR* target) {
  Objects& o = objects();
  std::lock_guard<std::mutex> guard(o.lock);
  return o.links.emplace(normaliseLink(WString(linkName)), WString(target)).second;
}

bool ObNameExists(const WCHAR* name) {
  WString n = normaliseLink(WString(name));
  Objects& o = objects();
  std::lock_guard<std::mutex> guard(o.lock);
  return o.devices.count(n) != 0 || o.links.count(n) != 0;
}

// Follows at most one link, so a link must name a device and not another link. The caller owns the
// returned reference and drops it with ObDereferenceObject.
DEVICE_OBJECT* ObReferenceDeviceByName(const WCHAR* name) {
  WString n = normaliseLink(WString(name));
  Objects& o = objects();
  std::lock_guard<std::mutex> guard(o.lock);
  if (isLinkName(n)) {
    auto link = o.links.find(n);
    if (link == o.links.end()) return nullptr;
    n = link->second;
  }
  auto it = o.devices.find(n);
  if (it == o.devices.end()) return nullptr;
  // Taken under the lock, so IoDeleteDevice cannot drop the creation reference between the lookup
  // and the increment.
  ObReferenceObject(it->second);
  return it->second;
}

// Attaches above the current top of target's stack, which may not be target itself. The caller
// must keep the returned device, as that is the one to send requests to and to pass to
// IoDetachDevice.
DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target) {
  Objects& o = objects();
  std::lock_guard<std::mutex> guard(o.lock);
  DEVICE_OBJECT* top = target;
  while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
  if (top->Deleted_) return nullptr;
  top->AttachedDevice = source;
  source->AttachedTo_ = top;
  // One more than the device below: on a lone device with StackSize 1, source gets 2. IRPs sent to
  // the top are sized from this.
  source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  return top;
}

// Takes the lower device, not the one being removed from above it. Does nothing harmful when
// nothing is attached.
void IoDetachDevice(DEVICE_OBJECT* target) {
  Objects& o = objects();
  std::lock_guard<std::mutex> guard(o.lock);
  DEVICE_OBJECT* above = target->AttachedDevice;
  if (above != nullptr) above->AttachedTo_ = nullptr;
  target->AttachedDevice = nullptr;
}

// Takes no reference, so the caller must itself keep the stack from changing; otherwise use
// IoGetAttachedDeviceReference.
DEVICE_OBJECT* IoGetAttachedDevice(DEVICE_OBJECT* device) {
  Objects& o = objects();
  std::lock_guard<std::mutex> guard(o.lock);
  while (device->AttachedDevice != nullptr) device = device->AttachedDevice;
  return device;
}

DEVICE_OBJECT* IoGetAttachedDeviceReference(DEVICE_OBJECT* device) {
  Objects& o = objects();
  std::lock_guard<std::mutex> guard(o.lock);
  while (device->AttachedDevice != nullptr) device = device->AttachedDevice;
  ObReferenceObject(device);
  return device;
}

// --- device interfaces --------------------------------------------------------

NTSTATUS IoRegisterDeviceInterface(DEVICE_OBJECT* pdo, const GUID* interfaceClass, UNICODE_STRING*,
                                   UNICODE_STRING* symbolicLinkName) {
  WString link = u"\\??\\SIMUSB#" + WString(pdo->Name_[0] != 0 ? pdo->Name_ + 8 : u"pdo") + u"#" +
                 guidText(*interfaceClass);
  for (auto& c : link)
    if (c == u'\\' && &c != &link[0] && &c != &link[3]) c = u'#';
  size_t bytes = (link.size() + 1) * sizeof(WCHAR);
  auto* buffer = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, bytes, kInterfaceTag));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buffer, link.c_str(), bytes);
  // The buffer now belongs to the caller, who can release it with RtlFreeUnicodeString.
  symbolicLinkName->Buffer = buffer;
  symbolicLinkName->Length = static_cast<USHORT>(link.size() * sizeof(WCHAR));
  symbolicLinkName->MaximumLength = static_cast<USHORT>(bytes);
  Objects& o = objects();
  std::lock_guard<std::mutex> guard(o.lock);
  // emplace keeps an existing entry, so registering the same link again does not reset its enabled
  // state.
  o.interfaces.emplace(link, InterfaceEntry{*interfaceClass, pdo, false});
  return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(UNICODE_STRING* symbolicLinkName, BOOLEAN enable) {
  Objects& o = objects();
  std::lock_guard<std::mutex> guard(o.lock);
  // The name is looked up as given, without normalising, so pass the string that
  // IoRegisterDeviceInterface returned.
  auto it = o.interfaces.find(toString(symbolicLinkName));
  if (it == o.interfaces.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  it->second.enabled = enable != 0;
  return STATUS_SUCCESS;
}

namespace DeviceInterfaces {
int registeredCount(const GUID& interfaceClass) {
  Objects& o = objects();
  std::lock_guard<std::mutex> guard(o.lock);
  int n = 0;
  for (const auto& e : o.interfaces)
    if (IsEqualGUID(e.second.guid, interfaceClass)) ++n;
  return n;
}
int enabledCount(const GUID& interfaceClass) {
  Objects& o = objects();
  std::lock_guard<std::mutex> guard(o.lock);
  int n = 0;
  for (const auto& e : o.interfaces)
    if (IsEqualGUID(e.second.guid, interfaceClass) && e.second.enabled) ++n;
  return n;
}
}  // namespace DeviceInterfaces

}  // namespace kwdm
