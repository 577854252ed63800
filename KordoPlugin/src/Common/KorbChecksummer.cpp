// The chart-file checksum rule (see KorbChecksummer.h).
#include "Common/KorbChecksummer.h"

#include "Common/KordoPluginException.h"

namespace KordoPlugin {

namespace {

const char* const THROW_FILE = "..\\..\\src\\Common\\KordoPluginKorbChecksummer";
const char* const THROW_FUNCTION = "KordoPlugin::KorbChecksummer::updateChecksum";

// Bytes 6-9 hold the checksum and 10-13 the checksummed length.
constexpr std::uint32_t CHECKSUM_FIELD = 6;
constexpr std::uint32_t LENGTH_FIELD = 10;
constexpr std::uint32_t HEADER_FIELDS_END = 14;

std::uint32_t readLittleEndian32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

}  // namespace

void KorbChecksummer::updateChecksum(const unsigned char* data, std::uint32_t size,
                                     std::uint32_t offset) {
    if (data == nullptr) {
        throw Exceptions::WrongArgument("Null argument!", THROW_FILE, THROW_FUNCTION, 20);
    }
    if (size == 0) {
        return;
    }
    std::uint32_t first = 0;
    if (offset == 0) {
        if (size < HEADER_FIELDS_END) {
            throw Exceptions::ChecksumException("Unable to extract checksum parameters",
                                                THROW_FILE, THROW_FUNCTION, 28);
        }
        length_ = readLittleEndian32(data + LENGTH_FIELD);
        expected_ = readLittleEndian32(data + CHECKSUM_FIELD);
        // Positions 0..5 are summed, the checksum field 6..9 never.
        std::uint32_t head = length_ < CHECKSUM_FIELD ? length_ : CHECKSUM_FIELD;
        for (std::uint32_t i = 0; i < head; ++i) {
            sum_ += data[i];
        }
        first = LENGTH_FIELD;
    }
    // Only positions below L count; offset + i is computed in 64 bits so that a block
    // near the 4 GiB mark cannot wrap back under L.
    std::uint64_t end = std::uint64_t(offset) + size;
    if (end > length_) {
        end = length_;
    }
    if (end <= std::uint64_t(offset) + first) {
        return;
    }
    const unsigned char* p = data + first;
    const unsigned char* stop = data + (end - offset);
    std::uint32_t sum = sum_;
    for (; p < stop; ++p) {
        sum += *p;
    }
    sum_ = sum;
}

}  // namespace KordoPlugin
