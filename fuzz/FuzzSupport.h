// Shared helpers of the fuzz targets: a private temporary folder, file writing and a
// reader that splits one input into the pieces a target needs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace FuzzSupport {

// A folder of its own for this process, removed at exit.
const std::string& tempFolder();
void writeFile(const std::string& path, const std::string& bytes);

// Takes an input apart front to back; reading past the end gives zeros and empty text.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t byte();
    uint16_t u16();
    // The bytes up to the next separator (which is consumed), or the rest.
    std::string until(char separator);
    std::string rest();
    size_t left() const { return size_ - at_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace FuzzSupport
