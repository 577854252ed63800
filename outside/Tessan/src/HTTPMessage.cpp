/*
 * Percent-encodes text and joins name and value pairs with "=" and "&"; both sides are encoded
 * first, so a separator inside a name or value cannot split a pair.
 */
#include "Ruvel/HTTPMessage.h"

namespace Ruvel {

std::string HTTPMessage::encode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // Unsigned bytes keep c >> 4 between 0 and 15, also above 0x7F: 0xE9 becomes %E9, a space %20.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

std::string HTTPMessage::serializeParams(const Params& params) {
    std::string out;
    for (const auto& param : params) {
        // Even a pair of empty strings leaves "=" in out, so this test fails only before the first
        // pair.
        if (!out.empty()) out.push_back('&');
        out += encode(param.first);
        out.push_back('=');
        out += encode(param.second);
    }
    return out;
}

}  // namespace Ruvel
