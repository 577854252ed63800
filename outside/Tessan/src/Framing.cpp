#include "Tessan/Framing.h"

#include <csignal>

namespace Tessan {
namespace Framing {

namespace {
void putBigEndian(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>((value >> 24) & 0xFF));
    out.push_back(static_cast<char>((value >> 16) & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}
uint32_t getBigEndian(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
}  // namespace

std::string encode(int32_t kind, const std::string& text) {
    std::string out;
    out.reserve(HEADER_SIZE + text.size());
    putBigEndian(out, static_cast<uint32_t>(kind));
    putBigEndian(out, static_cast<uint32_t>(text.size()));
    out += text;
    return out;
}

void decodeHeader(const unsigned char* header, int32_t& kind, uint32_t& length) {
    kind = static_cast<int32_t>(getBigEndian(header));
    length = getBigEndian(header + 4);
}

}  // namespace Framing

namespace {
// A peer that goes away while we write must never end the process: every socket write
// of the library uses MSG_NOSIGNAL, and SIGPIPE is ignored for the sockets of other code
// (civetweb, callers) as soon as the library is loaded.
struct IgnoreSigpipe {
    IgnoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }
} ignoreSigpipe;
}  // namespace

}  // namespace Tessan
