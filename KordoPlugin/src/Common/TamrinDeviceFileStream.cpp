/*
 * Reads and writes one file on the programmer's media as a stream, cutting a call's length into
 * pieces that fit one device request. An OpenMode is translated to the device's open mode, and the
 * handle, size and path of a successful open are kept until close. The position lives here, not on
 * the device: seek sets it, and read and write send it as the offset of their pieces and advance
 * it at the end. Device errors come out as exceptions, except in the destructor. The device
 * library is borrowed and must outlive the stream.
 */
#include "Common/TamrinDeviceFileStream.h"

#include <algorithm>

#include "Common/KordoPluginException.h"
#include "Common/TamrinDeviceLib.h"

namespace KordoPlugin {

namespace {
const char* const SOURCE = KORDO_SOURCE("KordoPluginTamrinDeviceFileStream");
const char* const PREFIX = "KordoPlugin::TamrinDeviceFileStream::";
std::string fn(const char* name) { return std::string(PREFIX) + name; }
}  // namespace

TamrinDeviceFileStream::TamrinDeviceFileStream(TamrinDeviceLib* lib, const std::string& path,
                                               OpenMode mode, std::uint64_t size)
    : openModes_{{READ, TAMRIN_OPEN_READ}, {WRITE, TAMRIN_OPEN_CREATE}, {READ_WRITE, TAMRIN_OPEN_READ_WRITE}},
      lib_(lib) {
    if (!lib_) KORDO_THROW(Exceptions::WrongArgument, "Null argument!", SOURCE, fn("TamrinDeviceFileStream"));
    // An empty path leaves the stream closed, to be opened later through open().
    if (!path.empty()) open(path, mode, size);
}

TamrinDeviceFileStream::~TamrinDeviceFileStream() {
    // The result is dropped, since an exception must not leave a destructor.
    if (isOpen()) lib_->zelMediaCloseFile(handle_);
}

void TamrinDeviceFileStream::open(const std::string& path, OpenMode mode, std::uint64_t size) {
    auto found = openModes_.find(static_cast<std::int32_t>(mode));
    if (found == openModes_.end()) {
        KORDO_THROW(Exceptions::WrongArgument,
                    "Unknown OpenMode " + std::to_string(static_cast<std::int32_t>(mode)), SOURCE,
                    fn("open"));
    }
    const std::uint16_t programmerMode = found->second;
    // For a new file the size is an input that the device is told; for the other modes
    // zelMediaOpenFile overwrites newSize with the size from the file's record.
    std::uint32_t newSize = programmerMode == TAMRIN_OPEN_CREATE ? static_cast<std::uint32_t>(size) : size_;
    std::int32_t newHandle = -1;
    BIOSERR r = lib_->zelMediaOpenFile(path, programmerMode, newSize, newHandle);
    if (r != BIOS_OK) {
        KORDO_THROW(Exceptions::TamrinDeviceException,
                    "zelMediaOpenFile " + path + " returned error " + std::to_string(r), SOURCE,
                    fn("open"));
    }
    // The members change after the open has succeeded, so a throw above leaves them as they were.
    handle_ = newHandle;
    size_ = newSize;
    name_ = path;
}

bool TamrinDeviceFileStream::seek(std::uint64_t position) {
    // Nothing is sent and no bound is checked; the position takes effect with the next read or
    // write.
    position_ = position;
    return true;
}

std::uint32_t TamrinDeviceFileStream::read(char* buffer, std::uint32_t length) {
    if (!isOpen()) KORDO_THROW(Exception, "File is not open", SOURCE, fn("read"));
    // Pieces below the 16-bit length of one request; a piece that comes back short is an
    // error, so no stale bytes pass for file content.
    std::uint32_t done = 0;
    while (done < length) {
        const std::uint16_t piece = static_cast<std::uint16_t>(std::min(length - done, PIECE_SIZE));
        const BIOSERR r = lib_->zelMediaReadFilePiece(handle_, reinterpret_cast<std::uint8_t*>(buffer) + done,
                                                      piece, static_cast<std::uint32_t>(position_ + done));
        if (r != BIOS_OK) {
            KORDO_THROW(Exceptions::TamrinDeviceException,
                        "zelMediaReadFile returned error " + std::to_string(r), SOURCE, fn("read"));
        }
        done += piece;
    }
    // Moved once, after the last piece: a throw in the loop leaves position_ where the call began,
    // though earlier pieces are already in the buffer.
    position_ += length;
    return length;
}

void TamrinDeviceFileStream::write(const char* buffer, std::uint32_t length) {
    if (!isOpen()) KORDO_THROW(Exception, "File is not open", SOURCE, fn("write"));
    std::uint32_t done = 0;
    while (done < length) {
        const std::uint16_t piece = static_cast<std::uint16_t>(std::min(length - done, PIECE_SIZE));
        const BIOSERR r = lib_->zelMediaWriteFilePiece(handle_, reinterpret_cast<const std::uint8_t*>(buffer) + done,
                                                       piece, static_cast<std::uint32_t>(position_ + done));
        // When a later piece fails, the earlier ones have already gone to the file.
        if (r != BIOS_OK) {
            KORDO_THROW(Exceptions::TamrinDeviceException,
                        "zelMediaWriteFile returned error " + std::to_string(r), SOURCE, fn("write"));
        }
        done += piece;
    }
    position_ += length;
}

void TamrinDeviceFileStream::close() {
    if (!isOpen()) return;
    BIOSERR r = lib_->zelMediaCloseFile(handle_);
    if (r != BIOS_OK) {
        KORDO_THROW(Exceptions::TamrinDeviceException,
                    "zelMediaCloseFile returned error " + std::to_string(r), SOURCE, fn("close"));
    }
    // Reached once the device has confirmed the close; after a throw above, the stream still
    // counts as open.
    handle_ = -1;
    position_ = 0;
    size_ = 0;
    name_.clear();
}

std::uint64_t TamrinDeviceFileStream::size() {
    if (!isOpen()) KORDO_THROW(Exception, "File is not open", SOURCE, fn("size"));
    // This is the size recorded by open(); write() does not change it.
    return size_;
}

}  // namespace KordoPlugin
