// Chart-file block comparison and the chart-file test (see KorbVerifier.h).
#include "Common/KorbVerifier.h"

#include <cstring>

#include "Common/KordoPluginException.h"

namespace KordoPlugin {

namespace {

constexpr std::uint32_t LENGTH_FIELD = 10;
constexpr std::uint32_t HEADER_FIELDS_END = 14;
constexpr std::uint32_t FIELD_SELECTOR = 60;  // 4: exempt field at 116, else at 108
constexpr std::uint32_t EXEMPT_LENGTH = 9;

// The selector byte is read from the source block, and only when that block starts the file and
// reaches past byte 60. For a later block the result 0 gives the range 0 to 8, so a block at
// offset 512 has no exempt position and must match in full.
std::uint32_t exemptFieldStart(const unsigned char* first, std::uint32_t size,
                               std::uint32_t offset) {
    if (offset == 0 && size > FIELD_SELECTOR) {
        return first[FIELD_SELECTOR] == 4 ? 116 : 108;
    }
    return 0;
}

}  // namespace

// The size tests come first, so the length bytes are read only from a header that is long enough.
// The stored length must cover the header fields and fit in the file: bytes 00 02 00 00 at 10 to
// 13 give 512, which a file of 500 bytes fails.
bool isKorbChartFile(const unsigned char* header, std::size_t headerBytes,
                     std::uint64_t fileSize) {
    if (header == nullptr || headerBytes < KORB_HEADER_SIZE || fileSize < KORB_HEADER_SIZE) {
        return false;
    }
    std::uint32_t length = std::uint32_t(header[LENGTH_FIELD]) |
                           std::uint32_t(header[LENGTH_FIELD + 1]) << 8 |
                           std::uint32_t(header[LENGTH_FIELD + 2]) << 16 |
                           std::uint32_t(header[LENGTH_FIELD + 3]) << 24;
    return length >= HEADER_FIELDS_END && length <= fileSize;
}

bool KorbVerifier::verify(const unsigned char* first, const unsigned char* second,
                          std::uint32_t size, std::uint32_t offset) {
    if (first == nullptr || second == nullptr || size == 0) {
        throw Exceptions::WrongArgument("Null argument!",
                                        "..\\..\\src\\Common\\KordoPluginKorbVerifier",
                                        "KordoPlugin::KorbVerifier::verify", 18);
    }
    // Fast path: equal blocks agree whatever the exempt field.
    if (std::memcmp(first, second, size) == 0) {
        return true;
    }
    // Both ends are inclusive: selector 4 exempts 116 to 124, another value 108 to 116.
    std::uint64_t start = exemptFieldStart(first, size, offset);
    std::uint64_t last = start + EXEMPT_LENGTH - 1;
    for (std::uint32_t i = 0; i < size; ++i) {
        // Widened to 64 bits so that a block near 4 GiB cannot wrap round into the exempt range.
        std::uint64_t position = std::uint64_t(offset) + i;
        if (first[i] != second[i] && (position < start || position > last)) {
            return false;
        }
    }
    return true;
}

}  // namespace KordoPlugin
