// The chart-file checksum rule. A Korb chart file stores in its header the expected sum
// (bytes 6-9) and the length L it covers (bytes 10-13), both little-endian; the sum is the
// wrapping 32-bit sum of bytes 0..L-1 without the checksum field itself.
// One checksummer per file, fed every block in file order, the block at offset 0 first.
// Owned by the handler that reads the file; used on that handler's thread only.
#pragma once
#include <cstdint>

namespace KordoPlugin {

class KorbChecksummer {
public:
    // Adds the bytes of one block; offset is the file position of data[0].
    // Throws Exceptions::WrongArgument for null data, and Exceptions::ChecksumException
    // when the block at offset 0 is too short (1 to 13 bytes) to hold the header.
    void updateChecksum(const unsigned char* data, std::uint32_t size, std::uint32_t offset);

    // True when the running sum equals the checksum stored in the file.
    bool matches() const { return sum_ == expected_; }
    std::uint32_t expected() const { return expected_; }
    std::uint32_t sum() const { return sum_; }
    std::uint32_t length() const { return length_; }

private:
    std::uint32_t expected_ = 0xFFFFFFFFu;  // from the header; all ones until the first block
    std::uint32_t sum_ = 0;
    std::uint32_t length_ = 0;  // L from the header
};

}  // namespace KordoPlugin
