/*
 * Holds a card record as raw bytes and reads little-endian numbers from it at byte offsets.
 */
#include "Common/TamrinCardRecord.h"

#include <algorithm>

namespace KordoPlugin {

std::uint32_t TamrinCardRecord::byteSum() const {
    std::uint32_t sum = 0;
    for (std::uint8_t b : bytes) sum += b;
    return sum;
}

TamrinCardRecord TamrinCardRecord::fromBytes(const std::uint8_t* record) {
    TamrinCardRecord r;
    std::copy(record, record + SIZE, r.bytes.begin());
    return r;
}

// Bytes 78 56 34 12 give 0x12345678. The last byte read is at + 3, which must lie inside the
// record. The casts keep the shift by 24 out of signed arithmetic.
std::uint32_t TamrinCardRecord::u32(unsigned at) const {
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

std::uint16_t TamrinCardRecord::u16(unsigned at) const {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace KordoPlugin
