// The command layer's channel (open, identify, close, abort, reset) and the programmer's
// commands. The card, NOR-sector and NAND-table commands are in TamrinDeviceLibCards.cpp.
#include "Common/TamrinDeviceLib.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Gondal/Converter.h"
#include "Pexo/Logger.h"
#include "kordox64/KordoIoctl.h"
#include "win32/DeviceIo.h"

namespace KordoPlugin {

namespace dio = win32::deviceio;
using kordox64::ReadU32;
using kordox64::WriteU32;

namespace {

const char* const TAG = "KordoPlugin::TamrinDeviceLib::";

std::string tagOf(const char* function) { return std::string(TAG) + function; }

// Largest data length of one request: it travels in the 16-bit value field.
constexpr std::uint32_t MAX_LENGTH = 0xFFFF;

std::vector<std::uint8_t> u32Stage(std::uint32_t value) {
    std::vector<std::uint8_t> stage(4);
    WriteU32(stage.data(), value);
    return stage;
}

}  // namespace

TamrinDeviceLib::TamrinDeviceLib() : handle_(dio::INVALID_HANDLE_VALUE) {}

TamrinDeviceLib::~TamrinDeviceLib() { closeDevice(); }

std::unique_ptr<TamrinDeviceLib> TamrinDeviceLib::closedCopy() const {
    auto copy = std::make_unique<TamrinDeviceLib>();
    copy->displayName_ = displayName_;
    copy->firmwareInfo_ = firmwareInfo_;
    return copy;
}

bool TamrinDeviceLib::isOpen() const { return handle_ != dio::INVALID_HANDLE_VALUE; }

// --- Channel -----------------------------------------------------------------------------

TamrinDeviceLib::Handle TamrinDeviceLib::openLink(std::uint32_t instance) {
    const std::string path = std::string("\\\\.\\") + kordox64::kDeviceBaseName + "-" +
                             std::to_string(instance);
    return dio::CreateFileA(path.c_str(), dio::GENERIC_WRITE, 0, nullptr, dio::OPEN_EXISTING, 0,
                            nullptr);
}

std::uint32_t TamrinDeviceLib::handleCount(Handle handle) {
    std::uint8_t out[4] = {0, 0, 0, 0};
    dio::DWORD returned = 0;
    if (!dio::DeviceIoControl(handle, kordox64::IOCTL_EZUSB_GET_HANDLE_COUNT, nullptr, 0, out,
                              sizeof out, &returned, nullptr) ||
        returned < 4)
        return 0;
    return ReadU32(out);
}

bool TamrinDeviceLib::openDevice(std::uint32_t instance) {
    ExchangeLock exchange(exchangeLock_);
    if (isOpen()) closeDevice();
    Handle handle = openLink(instance);
    if (handle == dio::INVALID_HANDLE_VALUE) return false;
    const std::uint32_t count = handleCount(handle);
    Pexo::Logger::instance().log(3, tagOf("openDevice"),
                                 "GetHandleCount returned " + std::to_string(count));
    if (count != 1) {
        dio::CloseHandle(handle);
        return false;
    }
    handle_ = handle;
    instance_ = static_cast<std::int32_t>(instance);
    if (readFirmwareInfo() != BIOS_OK) {
        closeDevice();
        return false;
    }
    readType();
    readMode();
    const std::string n = std::to_string(instance);
    if (type_ == TAMRIN_VARIANT_USB1) {
        displayName_ = "Kordo Tamrin USB 1.0 (instance " + n + ")";
    } else if (type_ == TAMRIN_VARIANT_USB2) {
        displayName_ = "Kordo Tamrin USB 2.0 (instance " + n + ")";
    } else {
        closeDevice();
        return false;
    }
    return true;
}

bool TamrinDeviceLib::deviceAvailable(std::uint32_t instance) {
    Handle handle = openLink(instance);
    if (handle == dio::INVALID_HANDLE_VALUE) return false;
    const std::uint32_t count = handleCount(handle);
    dio::CloseHandle(handle);
    Pexo::Logger::instance().log(3, tagOf("deviceAvailable"),
                                 "GetHandleCount returned " + std::to_string(count));
    return count == 1;
}

void TamrinDeviceLib::closeDevice() {
    ExchangeLock exchange(exchangeLock_);
    if (isOpen() && dio::CloseHandle(handle_)) handle_ = dio::INVALID_HANDLE_VALUE;
    type_ = 0;
    mode_ = 0;
    instance_ = -1;
    displayName_ = "Unknown device";
}

void TamrinDeviceLib::closeToApplication() {
    ExchangeLock exchange(exchangeLock_);
    if (isOpen()) {
        std::uint8_t reply[4] = {0, 0, 0, 0};
        std::uint32_t got = 0;
        vendorRequest(true, 0x19, 0, 0, reply, 4, &got);
    }
    closeDevice();
}

void TamrinDeviceLib::closeToLoader() {
    ExchangeLock exchange(exchangeLock_);
    if (isOpen()) {
        std::uint8_t reply[4] = {0, 0, 0, 0};
        std::uint32_t got = 0;
        vendorRequest(true, 0x30, 0, 0, reply, 4, &got);
    }
    closeDevice();
}

bool TamrinDeviceLib::AbortUSBPipe(std::uint32_t pipe) {
    ExchangeLock exchange(exchangeLock_);
    if (!isOpen()) return false;
    std::uint8_t in[4];
    WriteU32(in, pipe);
    dio::DWORD returned = 0;
    const bool ok = dio::DeviceIoControl(handle_, kordox64::IOCTL_EZUSB_ABORT_PIPE, in, sizeof in,
                                         nullptr, 0, &returned, nullptr) != 0;
    Pexo::Logger::instance().logTagf(3, tagOf("AbortUSBPipe"), "[%d](%d, %d)", ok ? 1 : 0,
                                     instance_, static_cast<int>(pipe));
    return ok;
}

bool TamrinDeviceLib::ResetUSBPort() {
    ExchangeLock exchange(exchangeLock_);
    if (!isOpen()) return false;
    dio::DWORD returned = 0;
    const bool ok = dio::DeviceIoControl(handle_, kordox64::IOCTL_EZUSB_RESET_PORT, nullptr, 0,
                                         nullptr, 0, &returned, nullptr) != 0;
    Pexo::Logger::instance().logTagf(3, tagOf("ResetUSBPort"), "[%d]USB reset", ok ? 1 : 0);
    return ok;
}

std::uint16_t TamrinDeviceLib::getTechnology(std::uint16_t slot) const {
    return slot < TAMRIN_SLOT_COUNT ? technologies_[slot] : static_cast<std::uint16_t>(TAMRIN_TECH_NONE);
}

void TamrinDeviceLib::setTechnology(std::uint16_t slot, std::uint16_t technology) {
    if (slot < TAMRIN_SLOT_COUNT) technologies_[slot] = technology;
}

const TamrinCardRecord& TamrinDeviceLib::getCardRecord(std::uint16_t slot) const {
    static const TamrinCardRecord none;
    return slot < TAMRIN_SLOT_COUNT ? records_[slot] : none;
}

TamrinCardRecord& TamrinDeviceLib::cardRecord(std::uint16_t slot) {
    return records_[std::min<std::uint16_t>(slot, TAMRIN_SLOT_COUNT - 1)];
}

// --- Transfers ---------------------------------------------------------------------------

bool TamrinDeviceLib::vendorRequest(bool in, std::uint8_t code, std::uint16_t value,
                                    std::uint16_t index, void* data, std::uint32_t dataLength,
                                    std::uint32_t* got) {
    kordox64::VendorOrClassRequestBlock block{static_cast<std::uint8_t>(in ? 1 : 0), 2, 0, code,
                                              value, index};
    std::uint8_t encoded[kordox64::VendorOrClassRequestBlock::kSize];
    block.encode(encoded);
    dio::DWORD returned = 0;
    const bool ok = dio::DeviceIoControl(handle_, kordox64::IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST,
                                         encoded, sizeof encoded, dataLength ? data : nullptr,
                                         dataLength, &returned, nullptr) != 0;
    *got = ok ? returned : 0;
    return ok;
}

bool TamrinDeviceLib::bulk(bool read, void* data, std::uint32_t length, std::uint32_t* moved) {
    std::uint8_t pipe[4];
    WriteU32(pipe, read ? kordox64::kPipeBulkIn : kordox64::kPipeBulkOut);
    dio::DWORD returned = 0;
    const bool ok = dio::DeviceIoControl(handle_, read ? kordox64::IOCTL_EZUSB_BULK_READ
                                                       : kordox64::IOCTL_EZUSB_BULK_WRITE,
                                         pipe, sizeof pipe, length ? data : nullptr, length,
                                         &returned, nullptr) != 0;
    *moved = ok ? returned : 0;
    return ok;
}

BIOSERR TamrinDeviceLib::inCommand(std::uint8_t code, std::uint16_t value, std::uint16_t index,
                                   int tries, bool reset, bool resetOnShort, std::uint32_t* word) {
    ExchangeLock exchange(exchangeLock_);
    // resetOnShort: a reply of other than 4 bytes fails the try (with the recovery);
    // otherwise such a reply is taken as it is.
    if (!isOpen()) return BIOS_ERR_NOT_OPEN;
    for (int t = 0; t < tries; ++t) {
        std::uint8_t reply[4] = {0, 0, 0, 0};
        std::uint32_t got = 0;
        const bool ok = vendorRequest(true, code, value, index, reply, 4, &got);
        if (ok && (got == 4 || !resetOnShort)) {
            if (word) *word = ReadU32(reply);
            return BIOS_OK;
        }
        if (reset) ResetUSBPort();
    }
    return BIOS_ERR_TRANSFER;
}

BIOSERR TamrinDeviceLib::dataCommand(bool read, std::uint8_t code, const std::uint8_t* stage,
                                     std::uint32_t stageLength, std::uint8_t* data,
                                     std::uint16_t length, int tries, BIOSERR lastFailure,
                                     std::uint16_t* moved) {
    ExchangeLock exchange(exchangeLock_);
    if (!isOpen()) return BIOS_ERR_NOT_OPEN;
    // moved != null: the caller takes a short transfer and checks the count itself;
    // otherwise a short transfer fails the try, so no stale bytes pass for data.
    for (int t = 0; t < tries; ++t) {
        std::uint8_t stageCopy[4] = {0, 0, 0, 0};
        if (stageLength) std::memcpy(stageCopy, stage, std::min<std::uint32_t>(stageLength, 4));
        std::uint32_t got = 0;
        bool ok = vendorRequest(false, code, length, read ? 1 : 2, stageCopy, stageLength, &got);
        std::uint32_t count = 0;
        if (ok) ok = bulk(read, data, length, &count);
        if (ok && (moved || count == length)) {
            if (moved) *moved = static_cast<std::uint16_t>(count);
            return BIOS_OK;
        }
        AbortUSBPipe(read ? kordox64::kPipeBulkIn : kordox64::kPipeBulkOut);
        ResetUSBPort();
    }
    return lastFailure;
}

// --- IN commands -------------------------------------------------------------------------

BIOSERR TamrinDeviceLib::zelPing() {
    ExchangeLock exchange(exchangeLock_);
    if (!isOpen()) return BIOS_ERR_NOT_OPEN;
    std::uint8_t reply[4] = {0, 0, 0, 0};
    std::uint32_t got = 0;
    return vendorRequest(true, 0x03, 0, 0, reply, 4, &got) && got == 4 ? BIOS_OK
                                                                      : BIOS_ERR_TRANSFER;
}

#define TAMRIN_WORD_COMMAND(call)        \
    do {                                 \
        std::uint32_t word = 0;          \
        BIOSERR r = (call);              \
        return r != BIOS_OK ? r : toBioserr(static_cast<std::int32_t>(word)); \
    } while (0)

BIOSERR TamrinDeviceLib::zelGetLastResult() {
    TAMRIN_WORD_COMMAND(inCommand(0x03, 0, 0, 3, true, false, &word));
}

BIOSERR TamrinDeviceLib::zelEraseSectorInternal(std::uint32_t address) {
    ExchangeLock exchange(exchangeLock_);
    if (!isOpen()) return BIOS_ERR_NOT_OPEN;
    // A reply of other than 4 bytes uses a try without a reset.
    for (int t = 0; t < 3; ++t) {
        std::uint8_t reply[4] = {0, 0, 0, 0};
        std::uint32_t got = 0;
        if (!vendorRequest(true, 0x0F, static_cast<std::uint16_t>(address),
                           static_cast<std::uint16_t>(address >> 16), reply, 4, &got)) {
            ResetUSBPort();
            continue;
        }
        if (got == 4) return toBioserr(static_cast<std::int32_t>(ReadU32(reply)));
    }
    return BIOS_ERR_TRANSFER;
}

BIOSERR TamrinDeviceLib::zelUploadStart() { TAMRIN_WORD_COMMAND(inCommand(0x54, 1, 0, 2, true, false, &word)); }

BIOSERR TamrinDeviceLib::zelUploadGetStatus(std::uint16_t& progress, std::uint16_t& operation,
                                            std::uint16_t& status) {
    std::uint32_t word = 0;
    BIOSERR r = inCommand(0x55, 0, 0, 1, true, true, &word);
    if (r != BIOS_OK) return r;
    const std::uint8_t b0 = static_cast<std::uint8_t>(word), b1 = static_cast<std::uint8_t>(word >> 8),
                       b2 = static_cast<std::uint8_t>(word >> 16), b3 = static_cast<std::uint8_t>(word >> 24);
    if (static_cast<std::uint8_t>(b0 + b1 + b2) != b3) return BIOS_ERR_UPLOAD_CHECK;
    progress = b0;
    operation = b1;
    status = b2;
    return BIOS_OK;
}

BIOSERR TamrinDeviceLib::zelUploadAbort() { TAMRIN_WORD_COMMAND(inCommand(0x56, 0, 0, 2, true, false, &word)); }

BIOSERR TamrinDeviceLib::zelSetSlot(std::uint16_t slot, std::uint16_t& technology) {
    std::uint32_t word = 0;
    BIOSERR r = inCommand(0x60, slot, 0, 2, true, false, &word);
    if (r != BIOS_OK) return r;
    technology = static_cast<std::uint16_t>(word);
    setTechnology(slot, technology);
    return BIOS_OK;
}

BIOSERR TamrinDeviceLib::zelSlotInit(std::uint16_t slot) { TAMRIN_WORD_COMMAND(inCommand(0x61, slot, 0, 2, true, false, &word)); }
BIOSERR TamrinDeviceLib::zelFinishWrite() { TAMRIN_WORD_COMMAND(inCommand(0x63, 0, 0, 2, true, false, &word)); }

BIOSERR TamrinDeviceLib::zelSetAddress(std::uint32_t address) {
    if (!isOpen()) return BIOS_ERR_NOT_OPEN;
    if (currentSlot_ == TAMRIN_SLOT_INTERNAL) return BIOS_OK;
    TAMRIN_WORD_COMMAND(inCommand(0x66, static_cast<std::uint16_t>(address),
                                  static_cast<std::uint16_t>(address >> 16), 2, true, false, &word));
}

BIOSERR TamrinDeviceLib::zelEraseSector(std::uint32_t address) {
    TAMRIN_WORD_COMMAND(inCommand(0x68, static_cast<std::uint16_t>(address),
                                  static_cast<std::uint16_t>(address >> 16), 1, true, false, &word));
}

BIOSERR TamrinDeviceLib::KordoUSB2_GetWriteResult() {
    ExchangeLock exchange(exchangeLock_);
    if (!isOpen()) return BIOS_ERR_NOT_OPEN;
    const int tries = 5;
    for (int t = 0; t < tries; ++t) {
        std::uint8_t reply[4] = {0, 0, 0, 0};
        std::uint32_t got = 0;
        if (!vendorRequest(true, 0x6D, 0, 0, reply, 4, &got)) {
            ResetUSBPort();
            continue;
        }
        if (got == 4) return toBioserr(static_cast<std::int32_t>(ReadU32(reply)));
        Pexo::Logger::instance().logTagf(3, tagOf("KordoUSB2_GetWriteResult"),
                                         "retval 0x%X, retries %ld, nBytes %ld", ReadU32(reply),
                                         static_cast<long>(tries - t - 1), static_cast<long>(got));
    }
    return BIOS_ERR_TRANSFER;
}

BIOSERR TamrinDeviceLib::zelMediaInitSession() { TAMRIN_WORD_COMMAND(inCommand(0x70, 0, 0, 3, true, false, &word)); }
BIOSERR TamrinDeviceLib::zelMediaDetect() { TAMRIN_WORD_COMMAND(inCommand(0x72, 0, 0, 3, true, false, &word)); }
BIOSERR TamrinDeviceLib::zelMediaSetSlot(std::uint16_t slot) { TAMRIN_WORD_COMMAND(inCommand(0x74, slot, 0, 1, true, false, &word)); }
BIOSERR TamrinDeviceLib::zelMediaOpenChartHeader() { TAMRIN_WORD_COMMAND(inCommand(0x77, 1, 0, 3, true, false, &word)); }
BIOSERR TamrinDeviceLib::zelMediaGetWriteResult() { TAMRIN_WORD_COMMAND(inCommand(0x7B, 0, 0, 3, true, true, &word)); }
BIOSERR TamrinDeviceLib::zelMediaCloseChartHeader() { TAMRIN_WORD_COMMAND(inCommand(0x7D, 0, 0, 3, true, false, &word)); }

BIOSERR TamrinDeviceLib::zelMediaOpen(std::uint16_t openMode, std::int32_t& handle) {
    handle = -1;
    std::uint32_t word = 0;
    BIOSERR r = inCommand(0xA0, openMode, 0, 3, true, true, &word);
    if (r == BIOS_OK) handle = static_cast<std::int32_t>(word);
    return r;
}

BIOSERR TamrinDeviceLib::zelMediaSelectFile(std::int32_t handle) {
    ExchangeLock exchange(exchangeLock_);
    if (!isOpen()) return BIOS_ERR_NOT_OPEN;
    // The programmer answers non-zero while it cannot select yet: ask again at once, a
    // bounded number of times.
    const int maxRepeats = 100;
    int failures = 0;
    int repeats = 0;
    const std::uint32_t h = static_cast<std::uint32_t>(handle);
    while (failures < 3) {
        std::uint8_t reply[4] = {0, 0, 0, 0};
        std::uint32_t got = 0;
        if (!vendorRequest(true, 0xA1, static_cast<std::uint16_t>(h), static_cast<std::uint16_t>(h >> 16),
                           reply, 4, &got) ||
            got != 4) {
            ResetUSBPort();
            ++failures;
            continue;
        }
        const std::uint32_t word = ReadU32(reply);
        if (word == 0) return BIOS_OK;
        if (++repeats >= maxRepeats) return toBioserr(static_cast<std::int32_t>(word));
    }
    return BIOS_ERR_TRANSFER;
}

BIOSERR TamrinDeviceLib::zelMediaCloseFile(std::int32_t handle) {
    const std::uint32_t h = static_cast<std::uint32_t>(handle);
    TAMRIN_WORD_COMMAND(inCommand(0xA3, static_cast<std::uint16_t>(h),
                                  static_cast<std::uint16_t>(h >> 16), 3, true, true, &word));
}

BIOSERR TamrinDeviceLib::zelAttach() { TAMRIN_WORD_COMMAND(inCommand(0xA8, 1, 0, 1, true, true, &word)); }

BIOSERR TamrinDeviceLib::zelMediaDeleteFile(bool start) {
    TAMRIN_WORD_COMMAND(inCommand(0xAC, start ? 1 : 0, 0, 3, true, false, &word));
}

// 0xB0 and 0xB2: a reply of other than 4 bytes uses a try without a reset.
BIOSERR TamrinDeviceLib::zelMediaFindNextFile(std::uint32_t findHandle) {
    ExchangeLock exchange(exchangeLock_);
    if (!isOpen()) return BIOS_ERR_NOT_OPEN;
    for (int t = 0; t < 3; ++t) {
        std::uint8_t reply[4] = {0, 0, 0, 0};
        std::uint32_t got = 0;
        if (!vendorRequest(true, 0xB0, static_cast<std::uint16_t>(findHandle),
                           static_cast<std::uint16_t>(findHandle >> 16), reply, 4, &got)) {
            ResetUSBPort();
            continue;
        }
        if (got == 4) return toBioserr(static_cast<std::int32_t>(ReadU32(reply)));
    }
    return BIOS_ERR_TRANSFER;
}

BIOSERR TamrinDeviceLib::zelMediaFindClose(std::uint32_t findHandle) {
    ExchangeLock exchange(exchangeLock_);
    if (!isOpen()) return BIOS_ERR_NOT_OPEN;
    for (int t = 0; t < 3; ++t) {
        std::uint8_t reply[4] = {0, 0, 0, 0};
        std::uint32_t got = 0;
        if (!vendorRequest(true, 0xB2, static_cast<std::uint16_t>(findHandle),
                           static_cast<std::uint16_t>(findHandle >> 16), reply, 4, &got)) {
            ResetUSBPort();
            continue;
        }
        if (got == 4) return toBioserr(static_cast<std::int32_t>(ReadU32(reply)));
    }
    return BIOS_ERR_TRANSFER;
}

#undef TAMRIN_WORD_COMMAND

// --- Read and write shapes ---------------------------------------------------------------

BIOSERR TamrinDeviceLib::zelGetBlockInternal(std::uint8_t* buffer, std::uint32_t address,
                                             std::uint16_t length) {
    const auto stage = u32Stage(address);
    return dataCommand(true, 0x0D, stage.data(), 4, buffer, length, 3, BIOS_ERR_NOT_OPEN);
}

BIOSERR TamrinDeviceLib::zelPutBuf(const std::uint8_t* buffer, std::uint32_t address,
                                   std::uint16_t length) {
    const auto stage = u32Stage(address);
    return dataCommand(false, 0x0E, stage.data(), 4, const_cast<std::uint8_t*>(buffer), length, 5,
                       BIOS_ERR_NOT_OPEN);
}

BIOSERR TamrinDeviceLib::zelReadModeBlock(std::uint8_t* block12) {
    return dataCommand(true, 0x10, nullptr, 0, block12, 12, 1, BIOS_ERR_TRANSFER);
}

BIOSERR TamrinDeviceLib::zelUploadSendBlock(const std::uint8_t* data, std::uint32_t offset,
                                            std::uint16_t length) {
    const auto stage = u32Stage(offset);
    return dataCommand(false, 0x53, stage.data(), 4, const_cast<std::uint8_t*>(data), length, 5,
                       BIOS_ERR_NOT_OPEN);
}

BIOSERR TamrinDeviceLib::zelReadData(std::uint8_t* buffer, std::uint16_t length) {
    return dataCommand(true, 0x67, nullptr, 0, buffer, length, 2, BIOS_ERR_TRANSFER);
}

BIOSERR TamrinDeviceLib::zelReadSpare(std::uint8_t* spare16) {
    return dataCommand(true, 0x69, nullptr, 0, spare16, 16, 2, BIOS_ERR_TRANSFER);
}

BIOSERR TamrinDeviceLib::KordoUSB2_WriteBuf(std::uint32_t address, const std::uint8_t* buffer,
                                            std::uint16_t length) {
    ExchangeLock exchange(exchangeLock_);
    if (!isOpen()) return BIOS_ERR_NOT_OPEN;
    // The tag is built on the failure paths only: this runs for every block of a write.
    const char* const function = "KordoUSB2_WriteBuf";
    std::uint8_t stage[4];
    WriteU32(stage, address);
    std::uint32_t got = 0;
    if (!vendorRequest(false, 0x6B, length, 2, stage, 4, &got)) {
        Pexo::Logger::instance().logTagf(3, tagOf(function), "[%d]IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST failed %ld\n",
                                         0, static_cast<long>(length));
        ResetUSBPort();
        return BIOS_ERR_TRANSFER;
    }
    std::uint32_t moved = 0;
    const bool ok = bulk(false, const_cast<std::uint8_t*>(buffer), length, &moved);
    if (!ok || moved != length) {
        Pexo::Logger::instance().logTagf(3, tagOf(function), "[%d]IOCTL_EZUSB_BULK_WRITE failed %ld\n", ok ? 1 : 0,
                                         static_cast<long>(moved));
        AbortUSBPipe(kordox64::kPipeBulkOut);
        ResetUSBPort();
        return BIOS_ERR_TRANSFER;
    }
    return BIOS_OK;
}

BIOSERR TamrinDeviceLib::zelMediaSetPath(const std::string& path) {
    if (!isOpen()) return BIOS_ERR_NOT_OPEN;
    if (path.empty()) return BIOS_ERR_EMPTY_PATH;
    if (path.size() + 1 > MAX_LENGTH) return BIOS_ERR_TRANSFER;
    std::vector<std::uint8_t> data(path.begin(), path.end());
    data.push_back(0);
    const auto stage = u32Stage(0);
    return dataCommand(false, 0x75, stage.data(), 4, data.data(),
                       static_cast<std::uint16_t>(data.size()), 5, BIOS_ERR_TRANSFER);
}

BIOSERR TamrinDeviceLib::zelMediaReadChartFileHeader(std::uint8_t* buffer1024) {
    const auto stage = u32Stage(0);
    return dataCommand(true, 0x7C, stage.data(), 4, buffer1024, CHART_HEADER_SIZE, 3,
                       BIOS_ERR_TRANSFER);
}

BIOSERR TamrinDeviceLib::zelMediaGetFileInfo(TamrinMediaFileRecord& record) {
    std::uint8_t data[12] = {};
    BIOSERR r = dataCommand(true, 0x7F, nullptr, 0, data, 12, 5, BIOS_ERR_TRANSFER);
    if (r == BIOS_OK) record = TamrinMediaFileRecord{ReadU32(data), ReadU32(data + 4), ReadU32(data + 8)};
    return r;
}

BIOSERR TamrinDeviceLib::zelMediaCreateInfo(const TamrinMediaFileRecord& record) {
    std::uint8_t data[12];
    WriteU32(data, record.first);
    WriteU32(data + 4, record.second);
    WriteU32(data + 8, record.size);
    const auto stage = u32Stage(0);
    return dataCommand(false, 0x80, stage.data(), 4, data, 12, 5, BIOS_ERR_TRANSFER);
}

BIOSERR TamrinDeviceLib::zelMediaReadFile(std::uint8_t* buffer, std::uint16_t length,
                                          std::uint32_t offset, std::uint16_t& count) {
    count = 0;
    const auto stage = u32Stage(offset);
    return dataCommand(true, 0xA4, stage.data(), 4, buffer, length, 3, BIOS_ERR_TRANSFER, &count);
}

BIOSERR TamrinDeviceLib::zelMediaWriteFile(const std::uint8_t* buffer, std::uint16_t length,
                                           std::uint32_t offset, std::uint16_t& count) {
    ExchangeLock exchange(exchangeLock_);
    count = 0;
    if (!isOpen()) return BIOS_ERR_NOT_OPEN;
    // A failed request is followed by a reset alone, a failed bulk write by abort + reset.
    for (int t = 0; t < 3; ++t) {
        std::uint8_t stage[4];
        WriteU32(stage, offset);
        std::uint32_t got = 0;
        if (!vendorRequest(false, 0xA5, length, 2, stage, 4, &got)) {
            ResetUSBPort();
            continue;
        }
        std::uint32_t moved = 0;
        if (bulk(false, const_cast<std::uint8_t*>(buffer), length, &moved)) {
            count = static_cast<std::uint16_t>(moved);
            return BIOS_OK;
        }
        AbortUSBPipe(kordox64::kPipeBulkOut);
        ResetUSBPort();
    }
    return BIOS_ERR_TRANSFER;
}

BIOSERR TamrinDeviceLib::zelMediaGetSize(std::uint64_t& size) {
    std::uint8_t data[8] = {};
    BIOSERR r = dataCommand(true, 0xAA, nullptr, 0, data, 8, 5, BIOS_ERR_TRANSFER);
    if (r == BIOS_OK) size = ReadU32(data) | (static_cast<std::uint64_t>(ReadU32(data + 4)) << 32);
    return r;
}

BIOSERR TamrinDeviceLib::zelMediaReadUsedSpace(std::uint64_t& used) {
    std::uint8_t data[8] = {};
    BIOSERR r = dataCommand(true, 0xAB, nullptr, 0, data, 8, 5, BIOS_ERR_TRANSFER);
    if (r == BIOS_OK) used = ReadU32(data) | (static_cast<std::uint64_t>(ReadU32(data + 4)) << 32);
    return r;
}

BIOSERR TamrinDeviceLib::zelMediaReadCidBlock(std::uint8_t* cid16) {
    return dataCommand(true, 0xAD, nullptr, 0, cid16, 16, 5, BIOS_ERR_TRANSFER);
}

BIOSERR TamrinDeviceLib::zelMediaRenameFile(const std::string& oldPath, const std::string& newPath) {
    ExchangeLock exchange(exchangeLock_);
    if (!isOpen()) return BIOS_ERR_NOT_OPEN;
    if (oldPath.size() + newPath.size() + 2 > MAX_LENGTH) return BIOS_ERR_TRANSFER;
    std::vector<std::uint8_t> data(oldPath.begin(), oldPath.end());
    data.push_back(0);
    data.insert(data.end(), newPath.begin(), newPath.end());
    data.push_back(0);
    const auto stage = u32Stage(0);
    BIOSERR r = dataCommand(false, 0xAF, stage.data(), 4, data.data(),
                            static_cast<std::uint16_t>(data.size()), 1, BIOS_ERR_TRANSFER);
    if (r != BIOS_OK) return r;
    // The transfer alone does not say whether the file was renamed: ask.
    return zelGetLastResult();
}

BIOSERR TamrinDeviceLib::zelMediaFindFirstFile(std::uint32_t& findHandle, TamrinFindEntry& entry) {
    std::vector<std::uint8_t> data(4 + TAMRIN_FIND_ENTRY_SIZE, 0);
    const auto stage = u32Stage(1);
    BIOSERR r = dataCommand(true, 0xB1, stage.data(), 4, data.data(),
                            static_cast<std::uint16_t>(data.size()), 1, BIOS_ERR_TRANSFER);
    if (r != BIOS_OK) return r;
    findHandle = ReadU32(data.data());
    std::copy(data.begin() + 4, data.end(), entry.begin());
    return BIOS_OK;
}

BIOSERR TamrinDeviceLib::zelMediaReadFindData(TamrinFindEntry& entry) {
    const auto stage = u32Stage(0);
    return dataCommand(true, 0xB1, stage.data(), 4, entry.data(), TAMRIN_FIND_ENTRY_SIZE, 1,
                       BIOS_ERR_TRANSFER);
}

// --- Built commands ----------------------------------------------------------------------

BIOSERR TamrinDeviceLib::zelReadAt(std::uint8_t* buffer, std::uint32_t address, std::uint16_t length) {
    ExchangeLock exchange(exchangeLock_);
    BIOSERR r = zelSetAddress(address);
    if (r != BIOS_OK) return r;
    return zelReadData(buffer, length);
}

BIOSERR TamrinDeviceLib::zelGetBlock(std::uint8_t* buffer, std::uint32_t address, std::uint16_t length) {
    ExchangeLock exchange(exchangeLock_);
    if (currentSlot_ == TAMRIN_SLOT_INTERNAL) return zelGetBlockInternal(buffer, address, length);
    return zelReadAt(buffer, address, length);
}

BIOSERR TamrinDeviceLib::KordoUSB2_WriteBlock(std::uint32_t address, const std::uint8_t* buffer,
                                              std::uint16_t length) {
    ExchangeLock exchange(exchangeLock_);
    const char* const function = "KordoUSB2_WriteBlock";
    BIOSERR r = KordoUSB2_WriteBuf(address, buffer, length);
    if (r != BIOS_OK) {
        Pexo::Logger::instance().logTagf(3, tagOf(function), "KordoUSB2_WriteBuf err %ld addr 0x%08X",
                                         static_cast<long>(r), address);
        return r;
    }
    r = KordoUSB2_GetWriteResult();
    if (r != BIOS_OK)
        Pexo::Logger::instance().logTagf(3, tagOf(function), "KordoUSB2_GetWriteResult err %ld addr 0x%08X",
                                         static_cast<long>(r), address);
    return r;
}

BIOSERR TamrinDeviceLib::zelMediaGetUsedSpace(std::uint64_t& used) {
    ExchangeLock exchange(exchangeLock_);
    BIOSERR r = zelMediaReadUsedSpace(used);
    if (r != BIOS_OK) return r;
    return zelGetLastResult();
}

BIOSERR TamrinDeviceLib::zelMediaReadCid(std::string& hex) {
    ExchangeLock exchange(exchangeLock_);
    std::uint8_t cid[16] = {};
    BIOSERR r = zelMediaReadCidBlock(cid);
    if (r != BIOS_OK) return r;
    r = zelGetLastResult();
    if (r != BIOS_OK) return r;
    hex = Gondal::Converter::convertBytesArrayToHexString(cid, sizeof cid);
    return BIOS_OK;
}

BIOSERR TamrinDeviceLib::zelMediaOpenFile(const std::string& path, std::uint16_t openMode,
                                          std::uint32_t& size, std::int32_t& handle) {
    ExchangeLock exchange(exchangeLock_);
    BIOSERR r = zelMediaSetPath(path);
    if (r != BIOS_OK) return r;
    if (openMode == TAMRIN_OPEN_CREATE) {
        r = zelMediaCreateInfo(TamrinMediaFileRecord{0, 0, size});
        if (r != BIOS_OK) return r;
    }
    r = zelMediaOpen(openMode, handle);
    if (r != BIOS_OK) return r;
    if (handle < 0) return BIOS_ERR_OPEN_HANDLE;
    if (openMode == TAMRIN_OPEN_CREATE) return BIOS_OK;
    TamrinMediaFileRecord record;
    r = zelMediaGetFileInfo(record);
    if (r == BIOS_OK) size = record.size;
    return r;
}

// --- Identification ----------------------------------------------------------------------

BIOSERR TamrinDeviceLib::readFirmwareInfo() {
    ExchangeLock exchange(exchangeLock_);
    firmwareInfo_ = TamrinFirmwareInfo();
    std::uint8_t p[4] = {};
    BIOSERR r = zelGetBlockInternal(p, 0x800C, 4);
    if (r != BIOS_OK) return r;
    std::uint8_t rec[12] = {};
    if (zelGetBlockInternal(rec, ReadU32(p) - 11, 12) != BIOS_OK) return BIOS_ERR_FIRMWARE_INFO;
    if (rec[2] != 0 || rec[3] != 0 || rec[8] != 0xFF || rec[9] != 0xFF || rec[10] != 0xA5 ||
        rec[11] != 0x5A)
        return BIOS_ERR_FIRMWARE_INFO;
    const std::uint32_t v = rec[0] + 256u * rec[1];
    firmwareInfo_.minor = static_cast<std::uint8_t>(v % 100);
    firmwareInfo_.major = static_cast<std::uint8_t>(v / 100);
    firmwareInfo_.date = {rec[7], rec[6], rec[5], rec[4]};
    std::uint8_t variant[4] = {};
    if (zelGetBlockInternal(variant, 0x8010, 4) != BIOS_OK) return BIOS_ERR_FIRMWARE_INFO;
    firmwareInfo_.variant = variant[0];
    return BIOS_OK;
}

BIOSERR TamrinDeviceLib::readPartNumber(std::string& partNumber, std::string& revision) {
    ExchangeLock exchange(exchangeLock_);
    std::uint8_t p[4] = {};
    BIOSERR r = zelGetBlockInternal(p, 0x7FF8, 4);
    if (r != BIOS_OK) return r;
    const std::uint32_t at = ReadU32(p);
    std::uint8_t marker[4] = {};
    r = zelGetBlockInternal(marker, at + 4, 4);
    if (r != BIOS_OK) return r;
    if (ReadU32(marker) != 30) return BIOS_ERR_NO_NAND;
    std::uint8_t record[132] = {};
    r = zelGetBlockInternal(record, at, sizeof record);
    if (r != BIOS_OK) return r;
    const std::uint32_t w = ReadU32(record + 20);
    if (w > 999)
        partNumber = std::string(1, static_cast<char>((w >> 16) & 0xFF)) +
                     std::to_string((w % 65536) % 100);
    else
        partNumber = std::to_string(w);
    revision.assign(reinterpret_cast<const char*>(record + 24), 4);
    return BIOS_OK;
}

void TamrinDeviceLib::readType() {
    type_ = 0;
    std::string part, revision;
    if (readPartNumber(part, revision) != BIOS_OK) return;
    if (part == "947") type_ = TAMRIN_VARIANT_USB1;
    if (part == "B59") type_ = TAMRIN_VARIANT_USB2;
}

void TamrinDeviceLib::readMode() {
    mode_ = 0;
    std::uint8_t block[12] = {};
    if (zelReadModeBlock(block) != BIOS_OK) return;
    const bool zero = std::all_of(block, block + 12, [](std::uint8_t b) { return b == 0; });
    mode_ = zero ? TAMRIN_MODE_APPLICATION : TAMRIN_MODE_LOADER;
}

}  // namespace KordoPlugin
