// The command layer's channel (open, identify, close, abort, reset) and the programmer's
// commands. The card, NOR-sector and NAND-table commands are in TamrinDeviceLibCards.cpp.
#include "Common/TamrinDeviceLib.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Gondal/Converter.h"
#include "Pexo/Logger.h"
#include "kordox64/KordoIoctl.h"
#include "tamrin/TamrinCommands.h"
#include "win32/DeviceIo.h"

namespace KordoPlugin {

namespace dio = win32::deviceio;
using kordox64::ReadU32;
using tamrin::TamrinCommand;
using kordox64::WriteU32;
using tamrin::codeOf;

namespace {

// Prefix of the log tags; tagOf appends the function name, which builds a new string on each call.
const char* const TAG = "KordoPlugin::TamrinDeviceLib::";

std::string tagOf(const char* function) { return std::string(TAG) + function; }

// Largest data length of one request: it travels in the 16-bit value field.
constexpr std::uint32_t MAX_LENGTH = 0xFFFF;

// How a command with a 4-byte answer treats a reply of another length.
enum class ShortReply : std::uint8_t {
    Taken,    // the bytes that came are the answer
    Fails,    // the try fails (and the port is reset)
    Retried,  // the try is used up, without a reset
};

// What each command does on a failure: its tries (a failed try resets the port), how a short
// answer counts and, for the read and write shapes, the result after the last try. One row
// per command the layer sends through wordCommand or dataCommand.
struct CommandAttributes {
    TamrinCommand command;
    // getWriteResultHeld and selectFileHeld read this field too, for retry loops of their own.
    std::uint8_t tries;
    // Read by wordCommandHeld alone; dataCommandHeld judges a short transfer by its moved argument
    // instead.
    ShortReply shortReply;
    // wordCommandHeld returns this value as well once its tries are used up.
    BIOSERR lastFailure;
};

constexpr ShortReply TAKEN = ShortReply::Taken;
constexpr ShortReply FAILS = ShortReply::Fails;
constexpr ShortReply RETRIED = ShortReply::Retried;

// WriteBuf and MediaWriteFile have no row, because writeBufHeld and writeFileHeld send them with
// handling of their own. Passing either to wordCommand or dataCommand would end in the abort in
// attributesOf.
const CommandAttributes COMMANDS[] = {
    // 4-byte answers
    {TamrinCommand::GetLastResult, 3, TAKEN, BIOS_ERR_TRANSFER},
    {TamrinCommand::EraseSectorInternal, 3, RETRIED, BIOS_ERR_TRANSFER},
    {TamrinCommand::UploadStart, 2, TAKEN, BIOS_ERR_TRANSFER},
    {TamrinCommand::UploadGetStatus, 1, FAILS, BIOS_ERR_TRANSFER},
    {TamrinCommand::UploadAbort, 2, TAKEN, BIOS_ERR_TRANSFER},
    {TamrinCommand::SetSlot, 2, TAKEN, BIOS_ERR_TRANSFER},
    {TamrinCommand::SlotInit, 2, TAKEN, BIOS_ERR_TRANSFER},
    {TamrinCommand::FinishWrite, 2, TAKEN, BIOS_ERR_TRANSFER},
    {TamrinCommand::SetAddress, 2, TAKEN, BIOS_ERR_TRANSFER},
    {TamrinCommand::EraseSector, 1, TAKEN, BIOS_ERR_TRANSFER},
    {TamrinCommand::GetWriteResult, 5, RETRIED, BIOS_ERR_TRANSFER},
    {TamrinCommand::MediaInitSession, 3, TAKEN, BIOS_ERR_TRANSFER},
    {TamrinCommand::MediaDetect, 3, TAKEN, BIOS_ERR_TRANSFER},
    {TamrinCommand::MediaSetSlot, 1, TAKEN, BIOS_ERR_TRANSFER},
    {TamrinCommand::MediaOpenChartHeader, 3, TAKEN, BIOS_ERR_TRANSFER},
    {TamrinCommand::MediaGetWriteResult, 3, FAILS, BIOS_ERR_TRANSFER},
    {TamrinCommand::MediaCloseChartHeader, 3, TAKEN, BIOS_ERR_TRANSFER},
    {TamrinCommand::MediaOpen, 3, FAILS, BIOS_ERR_TRANSFER},
    {TamrinCommand::MediaSelectFile, 3, FAILS, BIOS_ERR_TRANSFER},
    {TamrinCommand::MediaCloseFile, 3, FAILS, BIOS_ERR_TRANSFER},
    {TamrinCommand::Attach, 1, FAILS, BIOS_ERR_TRANSFER},
    {TamrinCommand::MediaDeleteFile, 3, TAKEN, BIOS_ERR_TRANSFER},
    {TamrinCommand::MediaFindNextFile, 3, RETRIED, BIOS_ERR_TRANSFER},
    {TamrinCommand::MediaFindClose, 3, RETRIED, BIOS_ERR_TRANSFER},
    // Read and write shapes: a failed try is followed by abort + reset; a short bulk
    // transfer fails the try unless the caller checks the count.
    {TamrinCommand::GetBlockInternal, 3, FAILS, BIOS_ERR_NOT_OPEN},
    {TamrinCommand::PutBuf, 5, FAILS, BIOS_ERR_NOT_OPEN},
    {TamrinCommand::ReadModeBlock, 1, FAILS, BIOS_ERR_TRANSFER},
    {TamrinCommand::UploadSendBlock, 5, FAILS, BIOS_ERR_NOT_OPEN},
    {TamrinCommand::ReadData, 2, FAILS, BIOS_ERR_TRANSFER},
    {TamrinCommand::ReadSpare, 2, FAILS, BIOS_ERR_TRANSFER},
    {TamrinCommand::MediaSetPath, 5, FAILS, BIOS_ERR_TRANSFER},
    {TamrinCommand::MediaReadChartFileHeader, 3, FAILS, BIOS_ERR_TRANSFER},
    {TamrinCommand::MediaGetFileInfo, 5, FAILS, BIOS_ERR_TRANSFER},
    {TamrinCommand::MediaCreateInfo, 5, FAILS, BIOS_ERR_TRANSFER},
    {TamrinCommand::MediaReadFile, 3, FAILS, BIOS_ERR_TRANSFER},
    {TamrinCommand::MediaGetSize, 5, FAILS, BIOS_ERR_TRANSFER},
    {TamrinCommand::MediaReadUsedSpace, 5, FAILS, BIOS_ERR_TRANSFER},
    {TamrinCommand::MediaReadCid, 5, FAILS, BIOS_ERR_TRANSFER},
    {TamrinCommand::MediaRenameFile, 1, FAILS, BIOS_ERR_TRANSFER},
    {TamrinCommand::MediaFindFirstFile, 1, FAILS, BIOS_ERR_TRANSFER},
};
// A row added or removed must change this count too, or the build stops.
static_assert(sizeof COMMANDS / sizeof COMMANDS[0] == 40, "forty commands with their own failure handling");

// The row of each command code, looked up once: every request of a transfer asks.
const CommandAttributes& attributesOf(TamrinCommand command) {
    // Built on the first call and shared from then on; the language runs the initialization once
    // even when several threads arrive together.
    static const auto rows = [] {
        std::array<const CommandAttributes*, 256> byCode{};
        // The code is the index, so codes without a row stay null, and of two rows with the same
        // code the later one would win.
        for (const CommandAttributes& row : COMMANDS) byCode[codeOf(row.command)] = &row;
        return byCode;
    }();
    const CommandAttributes* row = rows[codeOf(command)];
    if (row == nullptr) std::abort();  // every command the layer sends has its row
    return *row;
}

std::array<std::uint8_t, 4> u32Stage(std::uint32_t value) {
    // Returned by value: the caller keeps the array in a local while dataCommand reads through its
    // data() pointer.
    std::array<std::uint8_t, 4> stage{};
    WriteU32(stage.data(), value);
    return stage;
}

}  // namespace

// A new object is closed; commands return BIOS_ERR_NOT_OPEN until openDevice has stored a handle.
TamrinDeviceLib::TamrinDeviceLib() : handle_(dio::INVALID_HANDLE_VALUE) {}

TamrinDeviceLib::~TamrinDeviceLib() { closeDevice(); }

// Carries over the name and firmware information alone. The copy has no handle, type, mode or
// instance number, so the original stays the one owner of the connection and destroying the copy
// does not close it.
std::unique_ptr<TamrinDeviceLib> TamrinDeviceLib::closedCopy() const {
    auto copy = std::make_unique<TamrinDeviceLib>();
    copy->displayName_ = displayName_;
    copy->firmwareInfo_ = firmwareInfo_;
    return copy;
}

// The handle itself is the open flag, so it must hold INVALID_HANDLE_VALUE whenever no device is
// connected.
bool TamrinDeviceLib::isOpen() const { return handle_ != dio::INVALID_HANDLE_VALUE; }

// --- Channel -----------------------------------------------------------------------------

TamrinDeviceLib::Handle TamrinDeviceLib::openLink(std::uint32_t instance) {
    // The instance number is the last part of the device path, so instance 2 gives a path that
    // ends in "-2".
    const std::string path = std::string("\\\\.\\") + kordox64::kDeviceBaseName + "-" +
                             std::to_string(instance);
    // OPEN_EXISTING makes this fail for an instance that is not there. The flags are 0, so the
    // handle is synchronous and the DeviceIoControl calls, which pass no OVERLAPPED, block until
    // they finish.
    return dio::CreateFileA(path.c_str(), dio::GENERIC_WRITE, 0, nullptr, dio::OPEN_EXISTING, 0,
                            nullptr);
}

// Returns how many handles the driver reports for the device, counting the one it is asked
// through. A failed or short answer gives 0, which both callers reject because they accept nothing
// but 1.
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
    // The methods called below take exchangeLock_ again on the same thread, so the lock has to be
    // re-entrant.
    ExchangeLock exchange(exchangeLock_);
    if (isOpen()) closeDevice();
    Handle handle = openLink(instance);
    if (handle == dio::INVALID_HANDLE_VALUE) return false;
    const std::uint32_t count = handleCount(handle);
    Pexo::Logger::instance().log(3, tagOf("openDevice"),
                                 "GetHandleCount returned " + std::to_string(count));
    // The count includes the handle just opened: 1 means that nobody else has the programmer, 2
    // that somebody does. The handle is not yet in handle_, so it is closed directly and not
    // through closeDevice.
    if (count != 1) {
        dio::CloseHandle(handle);
        return false;
    }
    // Stored before the identification reads, since these go through dataCommand, which refuses to
    // work while isOpen() is false.
    handle_ = handle;
    instance_ = static_cast<std::int32_t>(instance);
    // Without a valid firmware record the open fails; from here on a failure path goes through
    // closeDevice so that the members are reset too.
    if (readFirmwareInfo() != BIOS_OK) {
        closeDevice();
        return false;
    }
    // Neither call returns a result: a failed read leaves type_ or mode_ at 0. A type of 0 is
    // rejected below, while a mode of 0 still lets the open succeed and is left to the caller to
    // check.
    readType();
    readMode();
    const std::string n = std::to_string(instance);
    if (type_ == TAMRIN_VARIANT_USB1) {
        displayName_ = "Kordo Tamrin USB 1.0 (instance " + n + ")";
    } else if (type_ == TAMRIN_VARIANT_USB2) {
        displayName_ = "Kordo Tamrin USB 2.0 (instance " + n + ")";
    } else {
        // Reached for a type that readType did not recognise or could not read.
        closeDevice();
        return false;
    }
    return true;
}

// Tells whether an instance exists and nobody holds it, through a temporary handle that counts as
// the one expected. The answer can be outdated as soon as the handle is closed, which is why
// openDevice counts again.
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
    // The handle is forgotten when CloseHandle succeeds, and isOpen() turns false with it. The
    // identity fields below are reset either way, and also when no device was open.
    if (isOpen() && dio::CloseHandle(handle_)) handle_ = dio::INVALID_HANDLE_VALUE;
    type_ = 0;
    mode_ = 0;
    // No instance is marked by -1. firmwareInfo_ keeps its last content until the next
    // readFirmwareInfo.
    instance_ = -1;
    displayName_ = "Unknown device";
}

void TamrinDeviceLib::closeToApplication() {
    ExchangeLock exchange(exchangeLock_);
    if (isOpen()) {
        std::uint8_t reply[4] = {0, 0, 0, 0};
        std::uint32_t got = 0;
        // The outcome is not looked at: whether or not the request gets an answer, the handle is
        // closed below, and the programmer has to be opened anew to be used again.
        vendorRequest(true, codeOf(TamrinCommand::RunApplication), 0, 0, reply, 4, &got);
    }
    closeDevice();
}

void TamrinDeviceLib::closeToLoader() {
    ExchangeLock exchange(exchangeLock_);
    if (isOpen()) {
        std::uint8_t reply[4] = {0, 0, 0, 0};
        std::uint32_t got = 0;
        // Same shape as closeToApplication with the loader's command; one request without retries,
        // then the close.
        vendorRequest(true, codeOf(TamrinCommand::RestartLoader), 0, 0, reply, 4, &got);
    }
    closeDevice();
}

// Cancels what is pending on one bulk pipe. The transfer methods call it after a failed bulk stage
// and before ResetUSBPort, with the pipe of the direction that failed.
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

// Resets the port while the handle stays in handle_, so the retry loops go on using it. The retry
// loops do not look at the result; a reset that failed shows up as the next try failing.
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
    // A slot out of range reads as having no technology, so callers need no bounds check of their
    // own.
    return slot < TAMRIN_SLOT_COUNT ? technologies_[slot] : static_cast<std::uint16_t>(TAMRIN_TECH_NONE);
}

void TamrinDeviceLib::setTechnology(std::uint16_t slot, std::uint16_t technology) {
    // A slot out of range is ignored, which matches getTechnology reporting none for it.
    if (slot < TAMRIN_SLOT_COUNT) technologies_[slot] = technology;
}

const TamrinCardRecord& TamrinDeviceLib::getCardRecord(std::uint16_t slot) const {
    // Static because a reference to it is returned; it stands for slots out of range and is shared
    // by such calls.
    static const TamrinCardRecord none;
    return slot < TAMRIN_SLOT_COUNT ? records_[slot] : none;
}

TamrinCardRecord& TamrinDeviceLib::cardRecord(std::uint16_t slot) {
    // This one hands out a writable reference, so an index past the end is clamped to the last
    // slot and the caller works on that slot's record, unlike the const getter, which answers with
    // an empty one.
    return records_[std::min<std::uint16_t>(slot, TAMRIN_SLOT_COUNT - 1)];
}

// --- Transfers ---------------------------------------------------------------------------

bool TamrinDeviceLib::vendorRequest(bool in, std::uint8_t code, std::uint16_t value,
                                    std::uint16_t index, void* data, std::uint32_t dataLength,
                                    std::uint32_t* got) {
    // The request block carries the direction, the command code and the two 16-bit arguments; the
    // 32-bit addresses and handles of the commands are split over value and index by the callers.
    kordox64::VendorOrClassRequestBlock block{static_cast<std::uint8_t>(in ? 1 : 0), 2, 0, code,
                                              value, index};
    std::uint8_t encoded[kordox64::VendorOrClassRequestBlock::kSize];
    block.encode(encoded);
    dio::DWORD returned = 0;
    // The encoded block is the IOCTL's input buffer. The data area goes in the output buffer
    // position for both directions, so for an outgoing request it holds the bytes to send. A
    // length of 0 passes null whatever data points to.
    const bool ok = dio::DeviceIoControl(handle_, kordox64::IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST,
                                         encoded, sizeof encoded, dataLength ? data : nullptr,
                                         dataLength, &returned, nullptr) != 0;
    *got = ok ? returned : 0;
    // When the call failed, got has been set to 0, so a caller cannot take an old count for a
    // reply length.
    return ok;
}

// Moves one block over the bulk pipe of the given direction. A true result just means that the
// IOCTL succeeded: the transfer may still be short, so callers compare moved with the length they
// asked for.
bool TamrinDeviceLib::bulk(bool read, void* data, std::uint32_t length, std::uint32_t* moved) {
    std::uint8_t pipe[4];
    // The pipe number is the IOCTL's input; the block itself is the other buffer, for reads and
    // for writes.
    WriteU32(pipe, read ? kordox64::kPipeBulkIn : kordox64::kPipeBulkOut);
    dio::DWORD returned = 0;
    const bool ok = dio::DeviceIoControl(handle_, read ? kordox64::IOCTL_EZUSB_BULK_READ
                                                       : kordox64::IOCTL_EZUSB_BULK_WRITE,
                                         pipe, sizeof pipe, length ? data : nullptr, length,
                                         &returned, nullptr) != 0;
    *moved = ok ? returned : 0;
    return ok;
}

BIOSERR TamrinDeviceLib::wordCommand(TamrinCommand command, std::uint16_t value, std::uint16_t index,
                                     std::uint32_t& word) {
    // The plain names take the lock and the Held ones expect it to be held already. Sequences that
    // must not be interrupted take it once and call the Held forms.
    ExchangeLock exchange(exchangeLock_);
    return wordCommandHeld(command, value, index, word);
}

BIOSERR TamrinDeviceLib::wordCommandHeld(TamrinCommand command, std::uint16_t value,
                                         std::uint16_t index, std::uint32_t& word) {
    // Checked here, under the lock, so that a close on another thread cannot come between the
    // check and the requests.
    if (!isOpen()) return BIOS_ERR_NOT_OPEN;
    const CommandAttributes& attributes = attributesOf(command);
    // For EraseSectorInternal, with 3 tries and Retried, three replies of 2 bytes give
    // BIOS_ERR_TRANSFER without a port reset, while three failed requests give the same result
    // with three resets.
    for (int t = 0; t < attributes.tries; ++t) {
        // Cleared for each try: a short reply that counts as Taken leaves its missing bytes at 0
        // and not at those of an earlier try.
        std::uint8_t reply[4] = {0, 0, 0, 0};
        std::uint32_t got = 0;
        const bool ok = vendorRequest(true, codeOf(command), value, index, reply, 4, &got);
        // word is written on this path alone, so after an error it still has the caller's value.
        if (ok && (got == 4 || attributes.shortReply == ShortReply::Taken)) {
            word = ReadU32(reply);
            return BIOS_OK;
        }
        // Skips the reset, but the loop counter still advances, so the number of tries stays
        // bounded.
        if (ok && attributes.shortReply == ShortReply::Retried) continue;
        ResetUSBPort();
    }
    return attributes.lastFailure;
}

// For commands whose 4-byte answer is itself a result code. Callers get one BIOSERR and cannot
// tell from the call which of the two steps, transfer or command, produced it.
BIOSERR TamrinDeviceLib::answerOf(TamrinCommand command, std::uint16_t value, std::uint16_t index) {
    ExchangeLock exchange(exchangeLock_);
    return answerOfHeld(command, value, index);
}

BIOSERR TamrinDeviceLib::answerOfHeld(TamrinCommand command, std::uint16_t value,
                                      std::uint16_t index) {
    std::uint32_t word = 0;
    const BIOSERR r = wordCommandHeld(command, value, index, word);
    // A transfer error wins, since word holds no answer then; otherwise the programmer's answer is
    // converted.
    return r != BIOS_OK ? r : toBioserr(static_cast<std::int32_t>(word));
}

// Takes the lock for the whole command, because the request and its bulk transfer belong together
// and another command between them would break the pairing.
BIOSERR TamrinDeviceLib::dataCommand(bool read, TamrinCommand command, const std::uint8_t* stage,
                                     std::uint32_t stageLength, std::uint8_t* data,
                                     std::uint16_t length, std::uint16_t* moved) {
    ExchangeLock exchange(exchangeLock_);
    return dataCommandHeld(read, command, stage, stageLength, data, length, moved);
}

inline BIOSERR TamrinDeviceLib::dataCommandHeld(bool read, TamrinCommand command,
                                         const std::uint8_t* stage, std::uint32_t stageLength,
                                         std::uint8_t* data, std::uint16_t length,
                                         std::uint16_t* moved) {
    if (!isOpen()) return BIOS_ERR_NOT_OPEN;
    const CommandAttributes& attributes = attributesOf(command);
    // moved != null: the caller takes a short transfer and checks the count itself;
    // otherwise a short transfer fails the try, so no stale bytes pass for data.
    for (int t = 0; t < attributes.tries; ++t) {
        // Copied afresh for each try, as the buffer goes to the driver through a non-const
        // pointer. It holds 4 bytes, so stageLength must not exceed 4; the memcpy is capped, but
        // the request below uses stageLength itself.
        std::uint8_t stageCopy[4] = {0, 0, 0, 0};
        if (stageLength) std::memcpy(stageCopy, stage, std::min<std::uint32_t>(stageLength, 4));
        std::uint32_t got = 0;
        // The request announces the bulk transfer: value is its length and index its direction, 1
        // for a read and 2 for a write. The stage bytes, where a command has them, mostly carry an
        // address or offset.
        bool ok = vendorRequest(false, codeOf(command), length, read ? 1 : 2, stageCopy, stageLength, &got);
        std::uint32_t count = 0;
        // The bulk stage runs just when the request went through; otherwise count stays 0.
        if (ok) ok = bulk(read, data, length, &count);
        // With length 512 and 500 bytes moved, a caller that passed moved gets BIOS_OK and 500;
        // one that passed null has the try counted as failed and repeated.
        if (ok && (moved || count == length)) {
            if (moved) *moved = static_cast<std::uint16_t>(count);
            return BIOS_OK;
        }
        // Runs after a failed request too, before a try that starts again from the request; both
        // stages are repeated, not the bulk part alone.
        AbortUSBPipe(read ? kordox64::kPipeBulkIn : kordox64::kPipeBulkOut);
        ResetUSBPort();
    }
    // moved has not been written here, so callers that pass it set it to 0 beforehand.
    return attributes.lastFailure;
}

// --- IN commands -------------------------------------------------------------------------

BIOSERR TamrinDeviceLib::zelPing() {
    // One request without retries or a reset, so a dead connection is reported quickly. The
    // content of the answer is ignored; its arrival with 4 bytes is the result.
    ExchangeLock exchange(exchangeLock_);
    if (!isOpen()) return BIOS_ERR_NOT_OPEN;
    std::uint8_t reply[4] = {0, 0, 0, 0};
    std::uint32_t got = 0;
    return vendorRequest(true, codeOf(TamrinCommand::GetLastResult), 0, 0, reply, 4, &got) && got == 4 ? BIOS_OK
                                                                      : BIOS_ERR_TRANSFER;
}

// Asks for the outcome of the command before it. Callers that need it hold the lock over both, or
// another thread's command could come between and its result would be reported.
BIOSERR TamrinDeviceLib::zelGetLastResult() { return answerOf(TamrinCommand::GetLastResult); }

// The address is split over the two request arguments: 0x00018000 goes out as value 0x8000 and
// index 0x0001.
BIOSERR TamrinDeviceLib::zelEraseSectorInternal(std::uint32_t address) {
    // A reply of other than 4 bytes uses a try without a reset.
    return answerOf(TamrinCommand::EraseSectorInternal, static_cast<std::uint16_t>(address),
                    static_cast<std::uint16_t>(address >> 16));
}

BIOSERR TamrinDeviceLib::zelUploadStart() { return answerOf(TamrinCommand::UploadStart, 1); }

// Fills the three outputs together or not at all; they keep their old values on an error.
BIOSERR TamrinDeviceLib::zelUploadGetStatus(std::uint16_t& progress, std::uint16_t& operation,
                                            std::uint16_t& status) {
    std::uint32_t word = 0;
    BIOSERR r = wordCommand(TamrinCommand::UploadGetStatus, 0, 0, word);
    if (r != BIOS_OK) return r;
    const std::uint8_t b0 = static_cast<std::uint8_t>(word), b1 = static_cast<std::uint8_t>(word >> 8),
                       b2 = static_cast<std::uint8_t>(word >> 16), b3 = static_cast<std::uint8_t>(word >> 24);
    // The top byte is the sum of the other three modulo 256. Bytes 100, 7 and 0 need 107; 200, 50
    // and 10 add up to 260 and need 4. The cast is what drops the carry, since the addition itself
    // is done in int.
    if (static_cast<std::uint8_t>(b0 + b1 + b2) != b3) return BIOS_ERR_UPLOAD_CHECK;
    progress = b0;
    operation = b1;
    status = b2;
    return BIOS_OK;
}

BIOSERR TamrinDeviceLib::zelUploadAbort() { return answerOf(TamrinCommand::UploadAbort); }

BIOSERR TamrinDeviceLib::zelSetSlot(std::uint16_t slot, std::uint16_t& technology) {
    std::uint32_t word = 0;
    BIOSERR r = wordCommand(TamrinCommand::SetSlot, slot, 0, word);
    if (r != BIOS_OK) return r;
    // The low 16 bits of the answer are the technology; the upper half is dropped.
    technology = static_cast<std::uint16_t>(word);
    // Remembered so that getTechnology can answer without asking the programmer. currentSlot_ is
    // not changed here, and setAddressHeld and zelGetBlock go by that one.
    setTechnology(slot, technology);
    return BIOS_OK;
}

BIOSERR TamrinDeviceLib::zelSlotInit(std::uint16_t slot) { return answerOf(TamrinCommand::SlotInit, slot); }
BIOSERR TamrinDeviceLib::zelFinishWrite() { return answerOf(TamrinCommand::FinishWrite); }

BIOSERR TamrinDeviceLib::zelSetAddress(std::uint32_t address) {
    ExchangeLock exchange(exchangeLock_);
    return setAddressHeld(address);
}

BIOSERR TamrinDeviceLib::setAddressHeld(std::uint32_t address) {
    if (!isOpen()) return BIOS_ERR_NOT_OPEN;
    // The internal slot has no address to set: zelGetBlockInternal sends the address with the
    // read. The call reports success without a request.
    if (currentSlot_ == TAMRIN_SLOT_INTERNAL) return BIOS_OK;
    return answerOfHeld(TamrinCommand::SetAddress, static_cast<std::uint16_t>(address),
                        static_cast<std::uint16_t>(address >> 16));
}

// Its row allows a single try, so a failed request is reported after one reset and the erase is
// not sent a second time.
BIOSERR TamrinDeviceLib::zelEraseSector(std::uint32_t address) {
    return answerOf(TamrinCommand::EraseSector, static_cast<std::uint16_t>(address),
                    static_cast<std::uint16_t>(address >> 16));
}

BIOSERR TamrinDeviceLib::KordoUSB2_GetWriteResult() {
    ExchangeLock exchange(exchangeLock_);
    return getWriteResultHeld();
}

BIOSERR TamrinDeviceLib::getWriteResultHeld() {
    // Has a loop of its own, and not wordCommandHeld, so that a reply of the wrong length can be
    // logged with its content.
    if (!isOpen()) return BIOS_ERR_NOT_OPEN;
    // A short answer is logged and uses a try without a reset.
    const int tries = attributesOf(TamrinCommand::GetWriteResult).tries;
    for (int t = 0; t < tries; ++t) {
        std::uint8_t reply[4] = {0, 0, 0, 0};
        std::uint32_t got = 0;
        // A failed request is followed by a reset; a short reply falls through to the log line and
        // the next try.
        if (!vendorRequest(true, codeOf(TamrinCommand::GetWriteResult), 0, 0, reply, 4, &got)) {
            ResetUSBPort();
            continue;
        }
        if (got == 4) return toBioserr(static_cast<std::int32_t>(ReadU32(reply)));
        // The retries shown are those still left: with 5 tries the first short reply logs 4 and
        // the last one 0.
        Pexo::Logger::instance().logTagf(3, tagOf("KordoUSB2_GetWriteResult"),
                                         "retval 0x%X, retries %ld, nBytes %ld", ReadU32(reply),
                                         static_cast<long>(tries - t - 1), static_cast<long>(got));
    }
    return BIOS_ERR_TRANSFER;
}

BIOSERR TamrinDeviceLib::zelMediaInitSession() { return answerOf(TamrinCommand::MediaInitSession); }
BIOSERR TamrinDeviceLib::zelMediaDetect() { return answerOf(TamrinCommand::MediaDetect); }
BIOSERR TamrinDeviceLib::zelMediaSetSlot(std::uint16_t slot) { return answerOf(TamrinCommand::MediaSetSlot, slot); }
BIOSERR TamrinDeviceLib::zelMediaOpenChartHeader() { return answerOf(TamrinCommand::MediaOpenChartHeader, 1); }
// zelMediaWriteFilePiece sends the same command after its data, as part of its own hold.
BIOSERR TamrinDeviceLib::zelMediaGetWriteResult() { return answerOf(TamrinCommand::MediaGetWriteResult); }
BIOSERR TamrinDeviceLib::zelMediaCloseChartHeader() { return answerOf(TamrinCommand::MediaCloseChartHeader); }

BIOSERR TamrinDeviceLib::zelMediaOpen(std::uint16_t openMode, std::int32_t& handle) {
    // Set first, so that a failed call leaves a handle that cannot be mistaken for an open file.
    handle = -1;
    std::uint32_t word = 0;
    BIOSERR r = wordCommand(TamrinCommand::MediaOpen, openMode, 0, word);
    // The answer is a signed handle and not a result code, hence wordCommand and not answerOf. A
    // negative value can come back with BIOS_OK; zelMediaOpenFile checks for it.
    if (r == BIOS_OK) handle = static_cast<std::int32_t>(word);
    return r;
}

// The selection is kept by the programmer and applies to the transfers that follow. Code that
// selects and then transfers should hold the lock over both, as the two Piece methods do.
BIOSERR TamrinDeviceLib::zelMediaSelectFile(std::int32_t handle) {
    ExchangeLock exchange(exchangeLock_);
    return selectFileHeld(handle);
}

BIOSERR TamrinDeviceLib::selectFileHeld(std::int32_t handle) {
    if (!isOpen()) return BIOS_ERR_NOT_OPEN;
    // The programmer answers non-zero while it cannot select yet: ask again at once, a
    // bounded number of times.
    const int maxRepeats = 100;
    // Failed requests and not-ready answers are counted apart, and neither count resets the other.
    // With 3 tries and 100 repeats the loop ends after at most 102 requests: 2 failures, 99
    // non-zero answers and the one that reaches a limit.
    int failures = 0;
    int repeats = 0;
    // Unsigned for the split into halves: handle 0x00020005 goes out as value 0x0005 and index
    // 0x0002.
    const std::uint32_t h = static_cast<std::uint32_t>(handle);
    while (failures < attributesOf(TamrinCommand::MediaSelectFile).tries) {
        std::uint8_t reply[4] = {0, 0, 0, 0};
        std::uint32_t got = 0;
        if (!vendorRequest(true, codeOf(TamrinCommand::MediaSelectFile), static_cast<std::uint16_t>(h),
                           static_cast<std::uint16_t>(h >> 16),
                           reply, 4, &got) ||
            got != 4) {
            ResetUSBPort();
            ++failures;
            continue;
        }
        const std::uint32_t word = ReadU32(reply);
        if (word == 0) return BIOS_OK;
        // The hundredth non-zero answer is returned as the error, so the caller sees what the
        // programmer said last.
        if (++repeats >= maxRepeats) return toBioserr(static_cast<std::int32_t>(word));
    }
    return BIOS_ERR_TRANSFER;
}

BIOSERR TamrinDeviceLib::zelMediaCloseFile(std::int32_t handle) {
    // Converted to unsigned before the shift, so that the upper half is taken as plain bits.
    const std::uint32_t h = static_cast<std::uint32_t>(handle);
    return answerOf(TamrinCommand::MediaCloseFile, static_cast<std::uint16_t>(h), static_cast<std::uint16_t>(h >> 16));
}

BIOSERR TamrinDeviceLib::zelAttach() { return answerOf(TamrinCommand::Attach, 1); }

BIOSERR TamrinDeviceLib::zelMediaDeleteFile(bool start) {
    return answerOf(TamrinCommand::MediaDeleteFile, start ? 1 : 0);
}

// Find-next and find-close: a reply of other than 4 bytes uses a try without a reset.
BIOSERR TamrinDeviceLib::zelMediaFindNextFile(std::uint32_t findHandle) {
    // The 32-bit find handle is the one that zelMediaFindFirstFile returned. The answer is just a
    // result code; the entry itself is fetched with zelMediaReadFindData.
    return answerOf(TamrinCommand::MediaFindNextFile, static_cast<std::uint16_t>(findHandle),
                    static_cast<std::uint16_t>(findHandle >> 16));
}

BIOSERR TamrinDeviceLib::zelMediaFindClose(std::uint32_t findHandle) {
    return answerOf(TamrinCommand::MediaFindClose, static_cast<std::uint16_t>(findHandle),
                    static_cast<std::uint16_t>(findHandle >> 16));
}

// --- Read and write shapes ---------------------------------------------------------------

BIOSERR TamrinDeviceLib::zelGetBlockInternal(std::uint8_t* buffer, std::uint32_t address,
                                             std::uint16_t length) {
    // The address travels as the request's data, since value and index are taken by the length and
    // the direction.
    const auto stage = u32Stage(address);
    // No moved argument is passed, so a short block fails the try and BIOS_OK means that the whole
    // length arrived.
    return dataCommand(true, TamrinCommand::GetBlockInternal, stage.data(), 4, buffer, length);
}

BIOSERR TamrinDeviceLib::zelPutBuf(const std::uint8_t* buffer, std::uint32_t address,
                                   std::uint16_t length) {
    const auto stage = u32Stage(address);
    // The cast is there because dataCommand has one pointer for both directions; with read false
    // the buffer is the source of the bulk write.
    return dataCommand(false, TamrinCommand::PutBuf, stage.data(), 4, const_cast<std::uint8_t*>(buffer),
                       length);
}

BIOSERR TamrinDeviceLib::zelReadModeBlock(std::uint8_t* block12) {
    // block12 must have room for 12 bytes. There is no stage, so the request goes out without
    // data.
    return dataCommand(true, TamrinCommand::ReadModeBlock, nullptr, 0, block12, 12);
}

BIOSERR TamrinDeviceLib::zelUploadSendBlock(const std::uint8_t* data, std::uint32_t offset,
                                            std::uint16_t length) {
    // The offset is the block's place in the image, which starts at 0, and not a memory address of
    // the programmer.
    const auto stage = u32Stage(offset);
    return dataCommand(false, TamrinCommand::UploadSendBlock, stage.data(), 4,
                       const_cast<std::uint8_t*>(data), length);
}

BIOSERR TamrinDeviceLib::zelReadData(std::uint8_t* buffer, std::uint16_t length) {
    // Carries no address of its own: it reads from what zelSetAddress has set. zelReadAt does both
    // steps under one hold.
    return dataCommand(true, TamrinCommand::ReadData, nullptr, 0, buffer, length);
}

BIOSERR TamrinDeviceLib::zelReadSpare(std::uint8_t* spare16) {
    // spare16 must have room for 16 bytes.
    return dataCommand(true, TamrinCommand::ReadSpare, nullptr, 0, spare16, 16);
}

BIOSERR TamrinDeviceLib::KordoUSB2_WriteBuf(std::uint32_t address, const std::uint8_t* buffer,
                                            std::uint16_t length) {
    ExchangeLock exchange(exchangeLock_);
    return writeBufHeld(address, buffer, length);
}

// Sends a block to the programmer in one try: a failure cleans up the connection and goes back to
// the caller without a retry. Success means that the data arrived, and getWriteResultHeld tells
// how the write went.
BIOSERR TamrinDeviceLib::writeBufHeld(std::uint32_t address, const std::uint8_t* buffer,
                                      std::uint16_t length) {
    if (!isOpen()) return BIOS_ERR_NOT_OPEN;
    // The tag is built on the failure paths only: this runs for every block of a write.
    const char* const function = "KordoUSB2_WriteBuf";
    std::uint8_t stage[4];
    WriteU32(stage, address);
    std::uint32_t got = 0;
    // value and index have the same meaning as in dataCommandHeld: the length, and 2 for a write.
    if (!vendorRequest(false, codeOf(TamrinCommand::WriteBuf), length, 2, stage, 4, &got)) {
        Pexo::Logger::instance().logTagf(3, tagOf(function), "[%d]IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST failed %ld\n",
                                         0, static_cast<long>(length));
        // No bulk transfer has begun, so there is no pipe to abort, just the port to reset.
        ResetUSBPort();
        return BIOS_ERR_TRANSFER;
    }
    std::uint32_t moved = 0;
    const bool ok = bulk(false, const_cast<std::uint8_t*>(buffer), length, &moved);
    // A transfer that succeeds but moves fewer bytes than asked counts as failed too.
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
    // Comes before the argument checks, so that a closed device is reported as such even for an
    // empty path.
    if (!isOpen()) return BIOS_ERR_NOT_OPEN;
    if (path.empty()) return BIOS_ERR_EMPTY_PATH;
    // The length with its terminating zero must fit the 16-bit field, which allows paths of up to
    // 65534 bytes; without this check the cast below would cut the length.
    if (path.size() + 1 > MAX_LENGTH) return BIOS_ERR_TRANSFER;
    std::vector<std::uint8_t> data(path.begin(), path.end());
    // The terminating zero is part of the transfer and is counted in its length.
    data.push_back(0);
    const auto stage = u32Stage(0);
    return dataCommand(false, TamrinCommand::MediaSetPath, stage.data(), 4, data.data(),
                       static_cast<std::uint16_t>(data.size()));
}

BIOSERR TamrinDeviceLib::zelMediaReadChartFileHeader(std::uint8_t* buffer1024) {
    // buffer1024 must have room for CHART_HEADER_SIZE bytes, which is the length requested here.
    const auto stage = u32Stage(0);
    return dataCommand(true, TamrinCommand::MediaReadChartFileHeader, stage.data(), 4, buffer1024,
                       CHART_HEADER_SIZE);
}

BIOSERR TamrinDeviceLib::zelMediaGetFileInfo(TamrinMediaFileRecord& record) {
    std::uint8_t data[12] = {};
    BIOSERR r = dataCommand(true, TamrinCommand::MediaGetFileInfo, nullptr, 0, data, 12);
    // The reply is three 32-bit words, with the size as the third. record is replaced on success
    // alone.
    if (r == BIOS_OK) record = TamrinMediaFileRecord{ReadU32(data), ReadU32(data + 4), ReadU32(data + 8)};
    return r;
}

BIOSERR TamrinDeviceLib::zelMediaCreateInfo(const TamrinMediaFileRecord& record) {
    std::uint8_t data[12];
    // The same layout that zelMediaGetFileInfo reads: words at offsets 0, 4 and 8.
    WriteU32(data, record.first);
    WriteU32(data + 4, record.second);
    WriteU32(data + 8, record.size);
    const auto stage = u32Stage(0);
    return dataCommand(false, TamrinCommand::MediaCreateInfo, stage.data(), 4, data, 12);
}

BIOSERR TamrinDeviceLib::zelMediaReadFile(std::uint8_t* buffer, std::uint16_t length,
                                          std::uint32_t offset, std::uint16_t& count) {
    // Cleared first because dataCommand leaves it alone on an error. A short read returns BIOS_OK
    // with a smaller count, so callers have to compare it with length.
    count = 0;
    const auto stage = u32Stage(offset);
    return dataCommand(true, TamrinCommand::MediaReadFile, stage.data(), 4, buffer, length, &count);
}

BIOSERR TamrinDeviceLib::readFileHeld(std::uint8_t* buffer, std::uint16_t length,
                                      std::uint32_t offset, std::uint16_t& count) {
    // The form of zelMediaReadFile for callers that already hold the lock.
    count = 0;
    const auto stage = u32Stage(offset);
    return dataCommandHeld(true, TamrinCommand::MediaReadFile, stage.data(), 4, buffer, length, &count);
}


BIOSERR TamrinDeviceLib::zelMediaReadFilePiece(std::int32_t handle, std::uint8_t* buffer,
                                               std::uint16_t length, std::uint32_t offset) {
    // The select and the read go out under this one hold, taken once.
    ExchangeLock exchange(exchangeLock_);
    // Selecting and reading are separate requests; between them another thread could select its
    // own file, and the read would then return that file's data.
    BIOSERR r = selectFileHeld(handle);
    std::uint16_t count = 0;
    if (r == BIOS_OK) r = readFileHeld(buffer, length, offset, count);
    // Here a short read becomes an error, so BIOS_OK means that the buffer is filled to length. An
    // error from the select or the read is passed on unchanged.
    return r == BIOS_OK && count != length ? BIOS_ERR_TRANSFER : r;
}

BIOSERR TamrinDeviceLib::zelMediaWriteFilePiece(std::int32_t handle, const std::uint8_t* buffer,
                                                std::uint16_t length, std::uint32_t offset) {
    ExchangeLock exchange(exchangeLock_);
    // Selected anew for each piece, since other files may have been used since the last one.
    BIOSERR r = selectFileHeld(handle);
    std::uint16_t count = 0;
    if (r == BIOS_OK) r = writeFileHeld(buffer, length, offset, count);
    if (r == BIOS_OK && count != length) r = BIOS_ERR_TRANSFER;
    // A complete transfer shows that the bytes reached the programmer; this request asks for the
    // outcome of the write. It is skipped after an error, whose code is returned instead.
    return r != BIOS_OK ? r : answerOfHeld(TamrinCommand::MediaGetWriteResult, 0, 0);
}

BIOSERR TamrinDeviceLib::zelMediaWriteFile(const std::uint8_t* buffer, std::uint16_t length,
                                           std::uint32_t offset, std::uint16_t& count) {
    ExchangeLock exchange(exchangeLock_);
    return writeFileHeld(buffer, length, offset, count);
}

// Sends one block of file data with up to 3 tries, repeating the request and the bulk stage at the
// same offset. As in zelMediaReadFile, a short transfer is a success whose count the caller must
// check.
BIOSERR TamrinDeviceLib::writeFileHeld(const std::uint8_t* buffer, std::uint16_t length,
                                       std::uint32_t offset, std::uint16_t& count) {
    count = 0;
    if (!isOpen()) return BIOS_ERR_NOT_OPEN;
    // A failed request is followed by a reset alone, a failed bulk write by abort + reset.
    for (int t = 0; t < 3; ++t) {
        // Rebuilt for each try, as the driver gets the buffer through a non-const pointer.
        std::uint8_t stage[4];
        WriteU32(stage, offset);
        std::uint32_t got = 0;
        if (!vendorRequest(false, codeOf(TamrinCommand::MediaWriteFile), length, 2, stage, 4, &got)) {
            ResetUSBPort();
            continue;
        }
        std::uint32_t moved = 0;
        // Just a failed IOCTL leads to another try; a short but successful one returns at once
        // with the bytes moved.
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
    BIOSERR r = dataCommand(true, TamrinCommand::MediaGetSize, nullptr, 0, data, 8);
    // The low word comes first. Words 0 and 1 give 4294967296; the upper one is widened before the
    // shift, since shifting a 32-bit value by 32 is undefined.
    if (r == BIOS_OK) size = ReadU32(data) | (static_cast<std::uint64_t>(ReadU32(data + 4)) << 32);
    return r;
}

BIOSERR TamrinDeviceLib::zelMediaReadUsedSpace(std::uint64_t& used) {
    std::uint8_t data[8] = {};
    BIOSERR r = dataCommand(true, TamrinCommand::MediaReadUsedSpace, nullptr, 0, data, 8);
    // Combined as in zelMediaGetSize. This is the transfer alone; zelMediaGetUsedSpace also asks
    // for the command's result.
    if (r == BIOS_OK) used = ReadU32(data) | (static_cast<std::uint64_t>(ReadU32(data + 4)) << 32);
    return r;
}

BIOSERR TamrinDeviceLib::zelMediaReadCidBlock(std::uint8_t* cid16) {
    // cid16 must have room for 16 bytes.
    return dataCommand(true, TamrinCommand::MediaReadCid, nullptr, 0, cid16, 16);
}

BIOSERR TamrinDeviceLib::zelMediaRenameFile(const std::string& oldPath, const std::string& newPath) {
    // Held over the transfer and the result query, so that the result belongs to this rename and
    // not to another thread's command.
    ExchangeLock exchange(exchangeLock_);
    if (!isOpen()) return BIOS_ERR_NOT_OPEN;
    // Both paths and their two zeros have to fit the 16-bit length.
    if (oldPath.size() + newPath.size() + 2 > MAX_LENGTH) return BIOS_ERR_TRANSFER;
    std::vector<std::uint8_t> data(oldPath.begin(), oldPath.end());
    // The zero separates the two paths: "A.TXT" and "B.TXT" go out as 12 bytes, 5 + 1 + 5 + 1, the
    // old path first.
    data.push_back(0);
    data.insert(data.end(), newPath.begin(), newPath.end());
    data.push_back(0);
    const auto stage = u32Stage(0);
    BIOSERR r = dataCommand(false, TamrinCommand::MediaRenameFile, stage.data(), 4, data.data(),
                            static_cast<std::uint16_t>(data.size()));
    if (r != BIOS_OK) return r;
    // The transfer alone does not say whether the file was renamed: ask.
    return zelGetLastResult();
}

BIOSERR TamrinDeviceLib::zelMediaFindFirstFile(std::uint32_t& findHandle, TamrinFindEntry& entry) {
    // The reply is the 4-byte find handle followed by one entry.
    std::vector<std::uint8_t> data(4 + TAMRIN_FIND_ENTRY_SIZE, 0);
    // A stage value of 1 asks for the handle and the entry; zelMediaReadFindData sends the same
    // command with 0 and gets the entry alone.
    const auto stage = u32Stage(1);
    BIOSERR r = dataCommand(true, TamrinCommand::MediaFindFirstFile, stage.data(), 4, data.data(),
                            static_cast<std::uint16_t>(data.size()));
    if (r != BIOS_OK) return r;
    // The outputs are written after the transfer has succeeded, so an error leaves both as they
    // were. The caller gives the handle back with zelMediaFindClose.
    findHandle = ReadU32(data.data());
    std::copy(data.begin() + 4, data.end(), entry.begin());
    return BIOS_OK;
}

BIOSERR TamrinDeviceLib::zelMediaReadFindData(TamrinFindEntry& entry) {
    const auto stage = u32Stage(0);
    // Reads straight into entry, so a failed transfer may leave part of it overwritten.
    return dataCommand(true, TamrinCommand::MediaFindFirstFile, stage.data(), 4, entry.data(),
                       TAMRIN_FIND_ENTRY_SIZE);
}

// --- Built commands ----------------------------------------------------------------------

BIOSERR TamrinDeviceLib::zelReadAt(std::uint8_t* buffer, std::uint32_t address, std::uint16_t length) {
    // One hold for the address and the read, or another thread could move the address in between.
    ExchangeLock exchange(exchangeLock_);
    BIOSERR r = setAddressHeld(address);
    if (r != BIOS_OK) return r;
    return dataCommandHeld(true, TamrinCommand::ReadData, nullptr, 0, buffer, length, nullptr);
}

BIOSERR TamrinDeviceLib::zelGetBlock(std::uint8_t* buffer, std::uint32_t address, std::uint16_t length) {
    ExchangeLock exchange(exchangeLock_);
    // The internal slot has to branch off here: setAddressHeld sends nothing for it, so zelReadAt
    // would read without having set the address.
    if (currentSlot_ == TAMRIN_SLOT_INTERNAL) return zelGetBlockInternal(buffer, address, length);
    return zelReadAt(buffer, address, length);
}

BIOSERR TamrinDeviceLib::KordoUSB2_WriteBlock(std::uint32_t address, const std::uint8_t* buffer,
                                              std::uint16_t length) {
    ExchangeLock exchange(exchangeLock_);
    const char* const function = "KordoUSB2_WriteBlock";
    // The data and the result query form one write under this hold; a result asked for after
    // another thread's block would belong to that block.
    BIOSERR r = writeBufHeld(address, buffer, length);
    if (r != BIOS_OK) {
        Pexo::Logger::instance().logTagf(3, tagOf(function), "KordoUSB2_WriteBuf err %ld addr 0x%08X",
                                         static_cast<long>(r), address);
        return r;
    }
    // The programmer's own verdict on the block becomes the return value. It is not asked for when
    // the transfer has failed.
    r = getWriteResultHeld();
    if (r != BIOS_OK)
        Pexo::Logger::instance().logTagf(3, tagOf(function), "KordoUSB2_GetWriteResult err %ld addr 0x%08X",
                                         static_cast<long>(r), address);
    return r;
}

BIOSERR TamrinDeviceLib::zelMediaGetUsedSpace(std::uint64_t& used) {
    ExchangeLock exchange(exchangeLock_);
    // used is already filled when the result query below reports an error, so callers must go by
    // the return value.
    BIOSERR r = zelMediaReadUsedSpace(used);
    if (r != BIOS_OK) return r;
    return zelGetLastResult();
}

BIOSERR TamrinDeviceLib::zelMediaReadCid(std::string& hex) {
    ExchangeLock exchange(exchangeLock_);
    std::uint8_t cid[16] = {};
    BIOSERR r = zelMediaReadCidBlock(cid);
    if (r != BIOS_OK) return r;
    // The 16 bytes count as valid after the programmer has confirmed the command; until then hex
    // is not touched.
    r = zelGetLastResult();
    if (r != BIOS_OK) return r;
    hex = Gondal::Converter::convertBytesArrayToHexString(cid, sizeof cid);
    return BIOS_OK;
}

BIOSERR TamrinDeviceLib::zelMediaOpenFile(const std::string& path, std::uint16_t openMode,
                                          std::uint32_t& size, std::int32_t& handle) {
    // The path, the record and the open are separate requests that build on each other, so the
    // lock covers the whole sequence.
    ExchangeLock exchange(exchangeLock_);
    BIOSERR r = zelMediaSetPath(path);
    if (r != BIOS_OK) return r;
    if (openMode == TAMRIN_OPEN_CREATE) {
        // A new file's record is sent before the open and carries the size in its third word. Here
        // size is an input and stays as the caller gave it.
        r = zelMediaCreateInfo(TamrinMediaFileRecord{0, 0, size});
        if (r != BIOS_OK) return r;
    }
    r = zelMediaOpen(openMode, handle);
    if (r != BIOS_OK) return r;
    // The open command can succeed as a transfer and still answer with a negative handle.
    if (handle < 0) return BIOS_ERR_OPEN_HANDLE;
    if (openMode == TAMRIN_OPEN_CREATE) return BIOS_OK;
    TamrinMediaFileRecord record;
    // For an existing file size is an output, taken from the record of the file just opened.
    r = zelMediaGetFileInfo(record);
    if (r == BIOS_OK) size = record.size;
    return r;
}

// --- Identification ----------------------------------------------------------------------

BIOSERR TamrinDeviceLib::readFirmwareInfo() {
    ExchangeLock exchange(exchangeLock_);
    // Cleared first, so that a failed read does not leave the data of a programmer opened earlier.
    firmwareInfo_ = TamrinFirmwareInfo();
    std::uint8_t p[4] = {};
    BIOSERR r = zelGetBlockInternal(p, 0x800C, 4);
    if (r != BIOS_OK) return r;
    std::uint8_t rec[12] = {};
    // The word at 0x800C is the address of the record's last byte, so the 12 bytes start 11 before
    // it: a pointer of 0x9FFF gives 0x9FF4 to 0x9FFF.
    if (zelGetBlockInternal(rec, ReadU32(p) - 11, 12) != BIOS_OK) return BIOS_ERR_FIRMWARE_INFO;
    // Fixed bytes that a valid record must have: zeros at 2 and 3, 0xFF at 8 and 9, and 0xA5 0x5A
    // at its end. Without this test a stray pointer would yield a made-up version.
    if (rec[2] != 0 || rec[3] != 0 || rec[8] != 0xFF || rec[9] != 0xFF || rec[10] != 0xA5 ||
        rec[11] != 0x5A)
        return BIOS_ERR_FIRMWARE_INFO;
    // The version is a 16-bit number, low byte first, holding major times 100 plus minor: bytes
    // 0x2D and 0x01 make 301, which is major 3, minor 1.
    const std::uint32_t v = rec[0] + 256u * rec[1];
    firmwareInfo_.minor = static_cast<std::uint8_t>(v % 100);
    firmwareInfo_.major = static_cast<std::uint8_t>(v / 100);
    // The date's four bytes are stored in the reverse of the order used in firmwareInfo_.
    firmwareInfo_.date = {rec[7], rec[6], rec[5], rec[4]};
    std::uint8_t variant[4] = {};
    if (zelGetBlockInternal(variant, 0x8010, 4) != BIOS_OK) return BIOS_ERR_FIRMWARE_INFO;
    // Four bytes are read, but the first one alone is the variant. The finder compares it with the
    // type to spot firmware made for another programmer.
    firmwareInfo_.variant = variant[0];
    return BIOS_OK;
}

BIOSERR TamrinDeviceLib::readPartNumber(std::string& partNumber, std::string& revision) {
    ExchangeLock exchange(exchangeLock_);
    std::uint8_t p[4] = {};
    BIOSERR r = zelGetBlockInternal(p, 0x7FF8, 4);
    if (r != BIOS_OK) return r;
    // The word at 0x7FF8 holds the address where the part record starts.
    const std::uint32_t at = ReadU32(p);
    std::uint8_t marker[4] = {};
    r = zelGetBlockInternal(marker, at + 4, 4);
    if (r != BIOS_OK) return r;
    // The word at offset 4 must be 30 for the record to be accepted; it is checked before the full
    // 132 bytes are read.
    if (ReadU32(marker) != 30) return BIOS_ERR_NO_NAND;
    std::uint8_t record[132] = {};
    r = zelGetBlockInternal(record, at, sizeof record);
    if (r != BIOS_OK) return r;
    const std::uint32_t w = ReadU32(record + 20);
    // Values up to 999 are the number itself, so 947 gives "947". Larger ones have a letter in
    // bits 16 to 23 and the number in the low half: 0x0042003B is 'B' and 59, which gives "B59".
    if (w > 999)
        partNumber = std::string(1, static_cast<char>((w >> 16) & 0xFF)) +
                     std::to_string((w % 65536) % 100);
    else
        partNumber = std::to_string(w);
    // Four bytes are taken as they are, without looking for a terminating zero.
    revision.assign(reinterpret_cast<const char*>(record + 24), 4);
    return BIOS_OK;
}

void TamrinDeviceLib::readType() {
    // Stays 0 when the part number cannot be read or is neither of the two below; openDevice then
    // refuses the programmer.
    type_ = 0;
    std::string part, revision;
    if (readPartNumber(part, revision) != BIOS_OK) return;
    if (part == "947") type_ = TAMRIN_VARIANT_USB1;
    if (part == "B59") type_ = TAMRIN_VARIANT_USB2;
}

void TamrinDeviceLib::readMode() {
    // Stays 0 when the block cannot be read, which keeps "unknown" apart from the two real modes.
    mode_ = 0;
    std::uint8_t block[12] = {};
    if (zelReadModeBlock(block) != BIOS_OK) return;
    // The application answers with 12 zero bytes; a single non-zero byte is enough to count as the
    // loader.
    const bool zero = std::all_of(block, block + 12, [](std::uint8_t b) { return b == 0; });
    mode_ = zero ? TAMRIN_MODE_APPLICATION : TAMRIN_MODE_LOADER;
}

}  // namespace KordoPlugin
