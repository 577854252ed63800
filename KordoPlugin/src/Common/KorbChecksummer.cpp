// The chart-file checksum rule (see KorbChecksummer.h).
#include "Common/KorbChecksummer.h"

#include <cstddef>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

// The wrapping 32-bit sum of size bytes. With SSE2, 64 bytes a round: each 16-byte load is
// summed into two 64-bit lanes (psadbw against zero), which cannot overflow for any
// buffer size; without it eight bytes at a time in four 16-bit lanes.
std::uint32_t sumBytes(const unsigned char* p, std::size_t size) {
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero, b = zero, c = zero, d = zero;
    for (; size >= 64; p += 64, size -= 64) {
        a = _mm_add_epi64(a, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero));
        b = _mm_add_epi64(b, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), zero));
        c = _mm_add_epi64(c, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), zero));
        d = _mm_add_epi64(d, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), zero));
    }
    const __m128i all = _mm_add_epi64(_mm_add_epi64(a, b), _mm_add_epi64(c, d));
    std::uint64_t halves[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), all);
    std::uint32_t sum = static_cast<std::uint32_t>(halves[0] + halves[1]);
#else
    std::uint32_t sum = 0;
#endif
    constexpr std::uint64_t EVEN_BYTES = 0x00FF00FF00FF00FFull;
    constexpr std::size_t WORDS_PER_ROUND = 128;  // 128 * 2 * 255 < 65536
    while (size >= 8 * WORDS_PER_ROUND) {
        std::uint64_t lanes = 0;
        for (std::size_t i = 0; i < WORDS_PER_ROUND; ++i) {
            std::uint64_t word;
            std::memcpy(&word, p + 8 * i, 8);
            lanes += (word & EVEN_BYTES) + ((word >> 8) & EVEN_BYTES);
        }
        sum += static_cast<std::uint32_t>((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) +
                                          ((lanes >> 32) & 0xFFFF) + (lanes >> 48));
        p += 8 * WORDS_PER_ROUND;
        size -= 8 * WORDS_PER_ROUND;
    }
    for (; size > 0; --size) sum += *p++;
    return sum;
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
    sum_ += sumBytes(data + first, static_cast<std::size_t>(end - offset - first));
}

}  // namespace KordoPlugin
