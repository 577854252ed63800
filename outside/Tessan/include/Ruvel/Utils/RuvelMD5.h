// MD5 digest as lowercase hex text (over libcrypto).
#pragma once
#include <cstddef>
#include <string>

namespace Ruvel {
namespace Utils {

class RuvelMD5 {
public:
    static std::string calculate(const std::string& data);
    // Digest of at most the first maxLength bytes of data (all of it when shorter).
    static std::string calculate(const std::string& data, size_t maxLength);
};

}  // namespace Utils
}  // namespace Ruvel
