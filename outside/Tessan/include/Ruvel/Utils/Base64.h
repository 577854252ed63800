// Standard Base64 (RFC 4648, with "=" padding, no line breaks) over libcrypto.
#pragma once
#include <cstddef>
#include <string>

namespace Ruvel {
namespace Utils {

std::string base64_encode(const unsigned char* data, size_t size);
std::string base64_encode(const char* data, size_t size);
std::string base64_encode(const std::string& data);

// Decodes Base64 text (white space ignored); throws Ruvel::Exceptions::RuvelException
// when the text is not Base64.
std::string base64_decode(const std::string& text);

}  // namespace Utils
}  // namespace Ruvel
