// Text and byte conversions. Stateless; any thread.
#pragma once
#include <cstddef>
#include <string>

namespace Gondal {

class Converter {
public:
    // Two lowercase hex digits per byte.
    static std::string convertBytesArrayToHexString(const unsigned char* bytes, std::size_t length);
    static std::string convertBytesArrayToHexString(const std::string& bytes);

    // The text with the ASCII letters A to Z made lower case; other bytes stay.
    static std::string lowerCase(std::string text);

    // UTF-8 to wide text (one wchar_t per code point), through ICU; each maximal ill-formed
    // byte sequence becomes U+FFFD.
    static std::wstring narrowToWide(const std::string& text);
    // Wide text to UTF-8, through ICU; a value that is not a code point becomes U+FFFD.
    static std::string wideToNarrow(const std::wstring& text);

    Converter() = delete;
};

// Short forms of the two text conversions.
inline std::wstring toWide(const std::string& text) { return Converter::narrowToWide(text); }
inline std::string toNarrow(const std::wstring& text) { return Converter::wideToNarrow(text); }

}  // namespace Gondal
