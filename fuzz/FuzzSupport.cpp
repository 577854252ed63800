/*
 * Gives fuzz targets scratch files and a cursor over their input. The folder is created on first
 * use and deleted during static destruction. Input's reads advance one shared offset, so call
 * order decides which bytes each piece gets.
 */
#include "FuzzSupport.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace FuzzSupport {

namespace {
struct TempFolder {
    std::string path;
    TempFolder() {
        // In memory where possible: the program syncs every file it saves.
        std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        pattern += "/stavolo-fuzz-XXXXXX";
        // mkdtemp replaces the X's in place, so it needs this writable buffer.
        if (!::mkdtemp(&pattern[0])) std::abort();
        path = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};
}  // namespace

const std::string& tempFolder() {
    static TempFolder folder;
    return folder.path;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

uint8_t Input::byte() { return at_ < size_ ? data_[at_++] : 0; }

uint16_t Input::u16() {
    // Read in its own statement because | leaves operand order unspecified; bytes 0x34, 0x12 give
    // 0x1234.
    const uint16_t low = byte();
    return static_cast<uint16_t>(low | byte() << 8);
}

std::string Input::until(char separator) {
    size_t end = at_;
    while (end < size_ && data_[end] != static_cast<uint8_t>(separator)) ++end;
    std::string piece(reinterpret_cast<const char*>(data_ + at_), end - at_);
    // Steps over a found separator; without one, at_ stops at size_, so later reads come back
    // empty.
    at_ = end < size_ ? end + 1 : end;
    return piece;
}

std::string Input::rest() {
    std::string piece(reinterpret_cast<const char*>(data_ + at_), size_ - at_);
    at_ = size_;
    return piece;
}

}  // namespace FuzzSupport
