/*
 * Encodes byte by byte, so a space becomes "%20" and a multi-byte character becomes several
 * escapes.
 */
#include "RequestListeners/UrlEncode.h"

std::string urlEncode(const std::string& text) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Plain char may be signed; unsigned keeps both table indexes within 0 to 15. Byte 0xE9
        // gives indexes 14 and 9, hence "%E9".
        const unsigned char byte = static_cast<unsigned char>(c);
        const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                          byte == '_' || byte == '~';
        if (kept) {
            out += c;
        } else {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0F];
        }
    }
    return out;
}
