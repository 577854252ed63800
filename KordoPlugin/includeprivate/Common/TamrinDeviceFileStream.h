// A file on the SD card inside a programmer, driven by the media commands of its command
// layer (not owned; the device's layer outlives the stream). Owned by the operation that
// opened it and used by that operation's thread only. Offsets and sizes travel as 32 bits.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "Common/KordoPluginFileStream.h"

namespace KordoPlugin {

class TamrinDeviceLib;

class TamrinDeviceFileStream : public FileStream {
public:
    // Largest piece of one media read or write request.
    static constexpr std::uint32_t PIECE_SIZE = 32768;

    // A non-empty path is opened at once with mode and size (a failure throws here).
    TamrinDeviceFileStream(TamrinDeviceLib* lib, const std::string& path = std::string(),
                           OpenMode mode = READ, std::uint64_t size = 0);
    // Closes an open file; a failure of that close is not reported.
    ~TamrinDeviceFileStream() override;
    TamrinDeviceFileStream(const TamrinDeviceFileStream&) = delete;
    TamrinDeviceFileStream& operator=(const TamrinDeviceFileStream&) = delete;

    // Modes 0 read, 1 write (create with the size given), 2 read-write; another mode
    // throws Exceptions::WrongArgument "Unknown OpenMode N"; a failed open throws
    // Exceptions::TamrinDeviceException "zelMediaOpenFile <path> returned error <r>".
    void open(const std::string& path, OpenMode mode, std::uint64_t size) override;
    // Sets the position; nothing is sent.
    bool seek(std::uint64_t position) override;
    std::uint64_t tell() override { return position_; }
    // Reads exactly length bytes in pieces of at most PIECE_SIZE; a failed or short piece
    // throws TamrinDeviceException "zelMediaReadFile returned error <r>". A closed stream
    // throws Exception "File is not open".
    std::uint32_t read(char* buffer, std::uint32_t length) override;
    // Writes in pieces of at most PIECE_SIZE, each confirmed by the write result;
    // "zelMediaWriteFile returned error <r>" on failure.
    void write(const char* buffer, std::uint32_t length) override;
    // Throws TamrinDeviceException "zelMediaCloseFile returned error <r>" and stays open
    // when the programmer refuses.
    void close() override;
    std::uint64_t size() override;
    const std::string& name() override { return name_; }

    bool isOpen() const { return handle_ != -1; }

private:
    std::map<std::int32_t, std::uint16_t> openModes_;
    std::string name_;
    std::int32_t handle_ = -1;
    std::uint32_t size_ = 0;
    TamrinDeviceLib* lib_;
    std::uint64_t position_ = 0;
};

}  // namespace KordoPlugin
