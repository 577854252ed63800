// The programmer driver's device-control interface: the 17 control codes and
// the request records, in one place for the driver and for user-mode callers
// (the programmer's command layer). Plain C++ without the standard library,
// so the driver can include it; records are encoded and decoded byte by byte
// (little-endian), never by casting a buffer.
#pragma once

#include <stdint.h>

namespace kordox64 {

// Device type FILE_DEVICE_UNKNOWN, any access.
constexpr uint32_t KordoCtlCode(uint32_t function, uint32_t method) {
  return (0x22u << 16) | (0u << 14) | (function << 2) | method;
}
constexpr uint32_t kMethodBuffered = 0;
constexpr uint32_t kMethodInDirect = 1;
constexpr uint32_t kMethodOutDirect = 2;
constexpr uint32_t ControlCodeMethod(uint32_t code) { return code & 3u; }

constexpr uint32_t IOCTL_EZUSB_GET_INTERFACE_INFO = KordoCtlCode(0x800, kMethodBuffered);
constexpr uint32_t IOCTL_EZUSB_GET_DEVICE_DESCRIPTOR = KordoCtlCode(0x801, kMethodBuffered);
constexpr uint32_t IOCTL_EZUSB_GET_CONFIGURATION_DESCRIPTOR = KordoCtlCode(0x802, kMethodBuffered);
constexpr uint32_t IOCTL_EZUSB_NOP = KordoCtlCode(0x806, kMethodBuffered);
constexpr uint32_t IOCTL_EZUSB_RESET_PORT = KordoCtlCode(0x80C, kMethodInDirect);
constexpr uint32_t IOCTL_EZUSB_RESET_PIPE = KordoCtlCode(0x80D, kMethodInDirect);
constexpr uint32_t IOCTL_EZUSB_ABORT_PIPE = KordoCtlCode(0x80F, kMethodInDirect);
constexpr uint32_t IOCTL_EZUSB_SELECT_INTERFACE = KordoCtlCode(0x810, kMethodBuffered);
constexpr uint32_t IOCTL_EZUSB_GET_STRING_DESCRIPTOR = KordoCtlCode(0x811, kMethodBuffered);
constexpr uint32_t IOCTL_EZUSB_BULK_READ = KordoCtlCode(0x813, kMethodOutDirect);
constexpr uint32_t IOCTL_EZUSB_BULK_WRITE = KordoCtlCode(0x814, kMethodInDirect);
constexpr uint32_t IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST = KordoCtlCode(0x816, kMethodInDirect);
constexpr uint32_t IOCTL_EZUSB_GET_LAST_ERROR = KordoCtlCode(0x817, kMethodBuffered);
constexpr uint32_t IOCTL_EZUSB_GET_DRIVER_VERSION = KordoCtlCode(0x81D, kMethodBuffered);
constexpr uint32_t IOCTL_EZUSB_GET_HANDLE_COUNT = KordoCtlCode(0x821, kMethodBuffered);
constexpr uint32_t IOCTL_EZUSB_CYCLE_PORT = KordoCtlCode(0x822, kMethodBuffered);
constexpr uint32_t IOCTL_EZUSB_GET_PNP_STATE = KordoCtlCode(0x823, kMethodBuffered);

static_assert(IOCTL_EZUSB_GET_INTERFACE_INFO == 0x222000, "control code");
static_assert(IOCTL_EZUSB_GET_DEVICE_DESCRIPTOR == 0x222004, "control code");
static_assert(IOCTL_EZUSB_GET_CONFIGURATION_DESCRIPTOR == 0x222008, "control code");
static_assert(IOCTL_EZUSB_NOP == 0x222018, "control code");
static_assert(IOCTL_EZUSB_RESET_PORT == 0x222031, "control code");
static_assert(IOCTL_EZUSB_RESET_PIPE == 0x222035, "control code");
static_assert(IOCTL_EZUSB_ABORT_PIPE == 0x22203D, "control code");
static_assert(IOCTL_EZUSB_SELECT_INTERFACE == 0x222040, "control code");
static_assert(IOCTL_EZUSB_GET_STRING_DESCRIPTOR == 0x222044, "control code");
static_assert(IOCTL_EZUSB_BULK_READ == 0x22204E, "control code");
static_assert(IOCTL_EZUSB_BULK_WRITE == 0x222051, "control code");
static_assert(IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST == 0x222059, "control code");
static_assert(IOCTL_EZUSB_GET_LAST_ERROR == 0x22205C, "control code");
static_assert(IOCTL_EZUSB_GET_DRIVER_VERSION == 0x222074, "control code");
static_assert(IOCTL_EZUSB_GET_HANDLE_COUNT == 0x222084, "control code");
static_assert(IOCTL_EZUSB_CYCLE_PORT == 0x222088, "control code");
static_assert(IOCTL_EZUSB_GET_PNP_STATE == 0x22208C, "control code");

// Device link: "\\.\" + base name + "-" + instance number 0 to 7.
constexpr const char kDeviceBaseName[] = "VEXA_KORDO2";
constexpr int kMaxInstances = 8;

// The programmer's pipes in the selected interface.
constexpr uint32_t kPipeBulkIn = 0;
constexpr uint32_t kPipeBulkOut = 1;
// Largest data length of one bulk request.
constexpr uint32_t kMaxBulkLength = 0xFFFF;

// Device interface class {FD2C0DFF-B2BA-4EA9-ABC4-023CB8A422B3}.
struct InterfaceClassId {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
constexpr InterfaceClassId kKordoInterfaceClass = {0xFD2C0DFF, 0xB2BA, 0x4EA9,
                                                   {0xAB, 0xC4, 0x02, 0x3C, 0xB8, 0xA4, 0x22, 0xB3}};

// PnP state reported by IOCTL_EZUSB_GET_PNP_STATE.
enum PnpState : uint32_t {
  PnpNotStarted = 0,
  PnpStarted = 1,
  PnpStopPending = 2,
  PnpRemovePending = 3,
  PnpSurpriseRemoved = 4,
  PnpRemoved = 5
};

inline uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void WriteU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void WriteU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Input of BULK_READ, BULK_WRITE, RESET_PIPE and ABORT_PIPE.
struct BulkTransferControl {
  static constexpr uint32_t kSize = 4;
  uint32_t pipeNum;
  void encode(uint8_t* out) const { WriteU32(out, pipeNum); }
  static BulkTransferControl decode(const uint8_t* in) { return BulkTransferControl{ReadU32(in)}; }
};

// Input of VENDOR_OR_CLASS_REQUEST; the data stage is the output buffer.
struct VendorOrClassRequestBlock {
  static constexpr uint32_t kSize = 10;
  uint8_t direction;    // 0 host to device, other device to host
  uint8_t requestType;  // 1 class, 2 vendor
  uint8_t recipient;    // 0 device, 1 interface, 2 endpoint, 3 other
  uint8_t request;      // bRequest
  uint16_t value;       // wValue
  uint16_t index;       // wIndex
  void encode(uint8_t* out) const {
    out[0] = direction;
    out[1] = requestType;
    out[2] = recipient;
    out[3] = 0;
    out[4] = request;
    out[5] = 0;
    WriteU16(out + 6, value);
    WriteU16(out + 8, index);
  }
  static VendorOrClassRequestBlock decode(const uint8_t* in) {
    return VendorOrClassRequestBlock{in[0], in[1], in[2], in[4], ReadU16(in + 6), ReadU16(in + 8)};
  }
};

// Input of GET_STRING_DESCRIPTOR.
struct StringDescriptorRequest {
  static constexpr uint32_t kSize = 4;
  uint8_t index;
  uint16_t languageId;
  void encode(uint8_t* out) const {
    out[0] = index;
    out[1] = 0;
    WriteU16(out + 2, languageId);
  }
  static StringDescriptorRequest decode(const uint8_t* in) { return StringDescriptorRequest{in[0], ReadU16(in + 2)}; }
};

// Input of SELECT_INTERFACE.
struct SelectInterfaceRequest {
  static constexpr uint32_t kSize = 2;
  uint8_t interfaceNum;
  uint8_t alternateSetting;
  void encode(uint8_t* out) const {
    out[0] = interfaceNum;
    out[1] = alternateSetting;
  }
  static SelectInterfaceRequest decode(const uint8_t* in) { return SelectInterfaceRequest{in[0], in[1]}; }
};

// Output of GET_DRIVER_VERSION.
struct DriverVersion {
  static constexpr uint32_t kSize = 6;
  uint16_t major;
  uint16_t minor;
  uint16_t build;
  void encode(uint8_t* out) const {
    WriteU16(out, major);
    WriteU16(out + 2, minor);
    WriteU16(out + 4, build);
  }
  static DriverVersion decode(const uint8_t* in) { return DriverVersion{ReadU16(in), ReadU16(in + 2), ReadU16(in + 4)}; }
};
constexpr DriverVersion kDriverVersion = {7, 0, 1};

}  // namespace kordox64
