/*
 * Turns bytes into text and back on top of OpenSSL's EVP functions: MD5 digests as hex strings,
 * and Base64 in both directions. The shorter overloads forward to one working function each, so
 * the handling of lengths and slices stays in one place. Both Base64 directions cut their input at
 * whole groups, three bytes or four characters, so the converted slices join without gaps. A
 * failed digest and malformed Base64 are reported as RuvelException.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "Gondal/Converter.h"
#include "Ruvel/Utils/Base64.h"
#include "Ruvel/Utils/RuvelMD5.h"
#include "Tessan/Exception.h"

namespace Ruvel {
namespace Utils {

std::string RuvelMD5::calculate(const std::string& data) { return calculate(data, data.size()); }

// Hashes at most maxLength bytes from the start; a limit beyond the end of data hashes all of it.
std::string RuvelMD5::calculate(const std::string& data, size_t maxLength) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), std::min(maxLength, data.size()), digest, &size, EVP_md5(), nullptr) != 1)
        throw Exceptions::RuvelException("MD5 digest failed", __FILE__, __func__, __LINE__);
    return Gondal::Converter::convertBytesArrayToHexString(digest, size);
}

std::string base64_encode(const unsigned char* data, size_t size) {
    if (!data || size == 0) return std::string();
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // writes at the end: 4 bytes need 4 * 2 + 1 = 9.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    // EVP_EncodeBlock takes an int length: encode in slices that keep it small.
    constexpr size_t SLICE = 3 * 1024 * 1024;
    size_t written = 0;
    for (size_t done = 0; done < size; done += SLICE) {
        const size_t n = std::min(SLICE, size - done);
        // SLICE is a multiple of 3, so only the last slice can end in padding. The return value
        // leaves out the NUL, so the next slice overwrites it.
        written += static_cast<size_t>(EVP_EncodeBlock(
            reinterpret_cast<unsigned char*>(&out[written]), data + done, static_cast<int>(n)));
    }
    // Cuts off the final NUL.
    out.resize(written);
    return out;
}

std::string base64_encode(const char* data, size_t size) {
    return base64_encode(reinterpret_cast<const unsigned char*>(data), size);
}

std::string base64_encode(const std::string& data) { return base64_encode(data.data(), data.size()); }

std::string base64_decode(const std::string& text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') clean.push_back(c);
    if (clean.empty()) return std::string();
    // Checked after whitespace is gone, so line breaks in the text do not count towards the groups
    // of four.
    if (clean.size() % 4 != 0)
        throw Exceptions::RuvelException("Invalid Base64 text", __FILE__, __func__, __LINE__);
    std::string out;
    out.reserve(clean.size() / 4 * 3);
    constexpr size_t SLICE = 4 * 1024 * 1024;
    std::vector<unsigned char> buffer(std::min(SLICE, clean.size()) / 4 * 3);
    for (size_t done = 0; done < clean.size(); done += SLICE) {
        const size_t n = std::min(SLICE, clean.size() - done);
        int decoded = EVP_DecodeBlock(buffer.data(), reinterpret_cast<const unsigned char*>(clean.data() + done),
                                      static_cast<int>(n));
        if (decoded < 0)
            throw Exceptions::RuvelException("Invalid Base64 text", __FILE__, __func__, __LINE__);
        out.append(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(decoded));
    }
    // EVP_DecodeBlock counts the padding as zero bytes: drop one byte per "=".
    size_t padding = 0;
    // Only the last two characters matter: "QUI=" decodes to three bytes and loses one, "QQ=="
    // loses two.
    if (clean.back() == '=') ++padding;
    if (clean.size() >= 2 && clean[clean.size() - 2] == '=') ++padding;
    out.resize(out.size() - std::min(padding, out.size()));
    return out;
}

}  // namespace Utils
}  // namespace Ruvel
