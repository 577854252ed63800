// Wire format of the application server: a 4-byte kind and a 4-byte length, both
// big-endian, then that many bytes of text. Shared by the server and its clients (tests).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "Tessan/Message.h"

namespace Tessan {
namespace Framing {

constexpr size_t HEADER_SIZE = 8;
// A peer announcing a longer text is cut off, so what one peer can make us allocate stays
// bounded.
constexpr uint32_t MAX_TEXT_SIZE = 16u * 1024u * 1024u;

// Header and text of one frame.
std::string encode(int32_t kind, const std::string& text);
inline std::string encode(const Message& message) {
    return encode(message.getKind(), message.getText());
}
// Reads kind and length from the first HEADER_SIZE bytes of header.
void decodeHeader(const unsigned char* header, int32_t& kind, uint32_t& length);

}  // namespace Framing
}  // namespace Tessan
