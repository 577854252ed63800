#include "core/LabelBundleCheck.h"

#include <unicode/platform.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <cstring>

namespace Localization {

namespace {

// Resource types of the bundle format (a resource word is type << 28 | offset).
enum : uint32_t {
    STRING = 0,
    TABLE = 2,
    ALIAS = 3,
    TABLE32 = 4,
    TABLE16 = 5,
    STRING_V2 = 6,
};
// Index slots after the root resource word.
enum : uint32_t { INDEX_LENGTH = 0, KEYS_TOP = 1, RESOURCES_TOP = 2, BUNDLE_TOP = 3, ATTRIBUTES = 5, TOP_16BIT = 6 };
constexpr uint32_t MIN_INDEX_LENGTH = 7;  // through the 16-bit top
constexpr uint32_t USES_POOL_BUNDLE = 2, IS_POOL_BUNDLE = 4, POOL_STRING_LIMIT_BITS = 0xF000;

// A view of the data after the header, in native byte order (ICU refuses the other).
class Bundle {
public:
    Bundle(const char* data, size_t size) : data_(data), size_(size) {}

    bool word(size_t byteOffset, uint32_t& value) const {
        if (byteOffset % 4 != 0 || byteOffset > size_ || size_ - byteOffset < 4) return false;
        std::memcpy(&value, data_ + byteOffset, 4);
        return true;
    }
    bool unit(size_t byteOffset, uint16_t& value) const {
        if (byteOffset % 2 != 0 || byteOffset > size_ || size_ - byteOffset < 2) return false;
        std::memcpy(&value, data_ + byteOffset, 2);
        return true;
    }

    bool check() {
        uint32_t root = 0, length = 0;
        if (!word(0, root) || !word(4, length)) return false;
        const uint32_t indexLength = length & 0xFF;
        if (indexLength < MIN_INDEX_LENGTH || (length >> 8) != 0) return false;  // no pool strings
        uint32_t index[MIN_INDEX_LENGTH];
        for (uint32_t i = 0; i < MIN_INDEX_LENGTH; ++i)
            if (!word(4 + 4 * i, index[i])) return false;
        // No pool bundle, and no pool-string limits: ICU would read texts below them from the
        // pool bundle it does not have (the upper half and bits 15..12 of the attributes).
        if ((index[ATTRIBUTES] & (USES_POOL_BUNDLE | IS_POOL_BUNDLE | POOL_STRING_LIMIT_BITS)) != 0 ||
            (index[ATTRIBUTES] >> 16) != 0)
            return false;
        // Keys, 16-bit units and 32-bit resources follow each other inside the data.
        keysBegin_ = 4 * (1 + uint64_t(indexLength));
        keysEnd_ = 4 * uint64_t(index[KEYS_TOP]);
        units16End_ = 4 * uint64_t(index[TOP_16BIT]);
        const uint64_t resourcesEnd = 4 * uint64_t(index[RESOURCES_TOP]);
        const uint64_t bundleEnd = 4 * uint64_t(index[BUNDLE_TOP]);
        if (!(keysBegin_ <= keysEnd_ && keysEnd_ <= units16End_ && units16End_ <= resourcesEnd &&
              resourcesEnd <= bundleEnd && bundleEnd <= size_))
            return false;
        size_ = static_cast<size_t>(bundleEnd);
        return table(root);
    }

private:
    // A key: a byte offset into the key area, ending with a NUL there. Keys starting with
    // "%%" are ICU's own (alias, parent): they would make it open other files.
    bool key(uint64_t offset) const {
        if (offset < keysBegin_ || offset >= keysEnd_) return false;
        const char* begin = data_ + offset;
        const void* end = std::memchr(begin, '\0', static_cast<size_t>(keysEnd_ - offset));
        if (end == nullptr) return false;
        return !(begin[0] == '%' && begin[1] == '%');
    }

    // A text in the 16-bit area: an explicit length in its first units, or NUL-terminated.
    bool stringV2(uint64_t unitOffset) const {
        const uint64_t begin = keysEnd_ + 2 * unitOffset;
        uint16_t first = 0, second = 0, third = 0;
        if (begin >= units16End_ || !unit(static_cast<size_t>(begin), first)) return false;
        uint64_t text = begin, length = 0;
        if ((first & 0xFC00) != 0xDC00) {
            for (uint64_t at = begin;; at += 2) {
                uint16_t u = 0;
                if (at >= units16End_ || !unit(static_cast<size_t>(at), u)) return false;
                if (u == 0) return true;
            }
        } else if (first < 0xDFEF) {
            length = first & 0x3FF;
            text = begin + 2;
        } else if (first < 0xDFFF) {
            if (!unit(static_cast<size_t>(begin + 2), second)) return false;
            length = (uint64_t(first) - 0xDFEF) << 16 | second;
            text = begin + 4;
        } else {
            if (!unit(static_cast<size_t>(begin + 2), second) || !unit(static_cast<size_t>(begin + 4), third))
                return false;
            length = uint64_t(second) << 16 | third;
            text = begin + 6;
        }
        return text + 2 * length <= units16End_;
    }

    // A text in the 32-bit area: a length word, then the units and a NUL.
    bool string32(uint64_t wordOffset) const {
        if (wordOffset == 0) return true;  // ICU's empty text
        const uint64_t begin = 4 * wordOffset;
        uint32_t length = 0;
        if (begin < units16End_ || begin > size_ || !word(static_cast<size_t>(begin), length)) return false;
        return begin + 4 + 2 * (uint64_t(length) + 1) <= size_;
    }

    // Table items: texts are read by ICU and checked here; other kinds only have their type
    // read (the labels end there), except aliases, which name other bundles.
    bool item(uint32_t resource) const {
        const uint32_t type = resource >> 28, offset = resource & 0x0FFFFFFF;
        if (type == STRING) return string32(offset);
        if (type == STRING_V2) return stringV2(offset);
        return type != ALIAS;
    }

    bool table(uint32_t resource) const {
        const uint32_t type = resource >> 28, offset = resource & 0x0FFFFFFF;
        if (type == TABLE16) {
            const uint64_t begin = keysEnd_ + 2 * uint64_t(offset);
            uint16_t count = 0;
            if (begin >= units16End_ || !unit(static_cast<size_t>(begin), count)) return false;
            if (begin + 2 + 4 * uint64_t(count) > units16End_) return false;
            for (uint32_t i = 0; i < count; ++i) {
                uint16_t keyOffset = 0, value = 0;
                unit(static_cast<size_t>(begin + 2 + 2 * i), keyOffset);
                unit(static_cast<size_t>(begin + 2 + 2 * (count + i)), value);
                if (!key(keyOffset) || !stringV2(value)) return false;
            }
            return true;
        }
        if (type == TABLE) {
            if (offset == 0) return true;  // ICU's empty table
            const uint64_t begin = 4 * uint64_t(offset);
            uint16_t count = 0;
            if (begin < units16End_ || begin >= size_ || !unit(static_cast<size_t>(begin), count)) return false;
            const uint64_t items = (begin + 2 + 2 * uint64_t(count) + 3) & ~uint64_t(3);
            if (items + 4 * uint64_t(count) > size_) return false;
            for (uint32_t i = 0; i < count; ++i) {
                uint16_t keyOffset = 0;
                uint32_t value = 0;
                unit(static_cast<size_t>(begin + 2 + 2 * i), keyOffset);
                word(static_cast<size_t>(items + 4 * i), value);
                if (!key(keyOffset) || !item(value)) return false;
            }
            return true;
        }
        if (type == TABLE32) {
            const uint64_t begin = 4 * uint64_t(offset);
            uint32_t count = 0;
            if (offset == 0 || begin < units16End_ || begin >= size_ || !word(static_cast<size_t>(begin), count))
                return false;
            if (begin + 4 + 8 * uint64_t(count) > size_) return false;
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t keyOffset = 0, value = 0;
                word(static_cast<size_t>(begin + 4 + 4 * i), keyOffset);
                word(static_cast<size_t>(begin + 4 + 4 * (uint64_t(count) + i)), value);
                if (!key(keyOffset) || !item(value)) return false;
            }
            return true;
        }
        return false;  // the root of a bundle is a table
    }

    const char* data_;
    size_t size_;
    uint64_t keysBegin_ = 0, keysEnd_ = 0, units16End_ = 0;
};

}  // namespace

bool isSoundLabelBundle(const std::string& bytes) {
    // The data header: its size, the magic bytes, then the data information block.
    if (bytes.size() < 24) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t headerSize = b[0] | b[1] << 8;  // written in the bundle's own byte order
    const size_t infoSize = b[4] | b[5] << 8;
    if (b[2] != 0xDA || b[3] != 0x27 || infoSize < 20 || headerSize < 4 + infoSize ||
        headerSize % 16 != 0 || headerSize > bytes.size())
        return false;
    if (b[8] != U_IS_BIG_ENDIAN || b[9] != U_CHARSET_FAMILY || b[10] != U_SIZEOF_UCHAR ||
        std::memcmp(b + 12, "ResB", 4) != 0 || (b[16] != 2 && b[16] != 3))
        return false;
    Bundle bundle(bytes.data() + headerSize, bytes.size() - headerSize);
    return bundle.check();
}

}  // namespace Localization
