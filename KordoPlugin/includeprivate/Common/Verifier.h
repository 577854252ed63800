// Block comparison rules used by the verify operations of every device kind.
// `Verifier` compares byte for byte; `KorbVerifier` (KorbVerifier.h) ignores a 9-byte
// header field of chart files. One rule object per file, owned by the verifying handler.
#pragma once
#include <cstdint>

namespace KordoPlugin {

class Verifier {
public:
    virtual ~Verifier() = default;

    // True when the size bytes of first and second agree under the rule; offset is the
    // position of both blocks in their files. The first block is the source's.
    // Throws Exceptions::WrongArgument ("Null argument!") for a null block or size 0.
    virtual bool verify(const unsigned char* first, const unsigned char* second,
                        std::uint32_t size, std::uint32_t offset);
};

}  // namespace KordoPlugin
