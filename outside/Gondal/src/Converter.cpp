/*
 * Converts bytes to lower-case hex, lowers text, and changes text between UTF-8 and wide strings.
 * Both wide conversions go through a UTF-16 icu::UnicodeString, which puts U+FFFD in place of
 * malformed UTF-8.
 */
#include "Gondal/Converter.h"

#include <unicode/unistr.h>

#include <cctype>

namespace Gondal {

std::string Converter::convertBytesArrayToHexString(const unsigned char* bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        // The high four bits come first, so the byte 0xA7 becomes "a7" and each byte gives exactly
        // two digits.
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 0x0F];
    }
    return hex;
}

std::string Converter::convertBytesArrayToHexString(const std::string& bytes) {
    return convertBytesArrayToHexString(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string Converter::lowerCase(std::string text) {
    // tolower is defined only for EOF and unsigned char values, so a negative char must be cast
    // first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// wchar_t holds one code point here, as UChar32 does.
static_assert(sizeof(wchar_t) == sizeof(UChar32), "wide text is UTF-32");

std::wstring Converter::narrowToWide(const std::string& text) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    // Sized in code points, not UTF-16 units: a character outside the BMP is two units but one
    // wchar_t.
    std::wstring out(static_cast<std::size_t>(unicode.countChar32()), L'\0');
    UErrorCode error = U_ZERO_ERROR;
    unicode.toUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<int32_t>(out.size()), error);
    return out;
}

std::string Converter::wideToNarrow(const std::wstring& text) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF32(
        reinterpret_cast<const UChar32*>(text.data()), static_cast<int32_t>(text.size()));
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace Gondal
