// Byte-for-byte block comparison (see Verifier.h).
#include "Common/Verifier.h"

#include <cstring>

#include "Common/KordoPluginException.h"

namespace KordoPlugin {

// Tells only whether the blocks are equal, not where they differ. A size of 0 throws like a null
// pointer instead of counting as a match, so callers must skip empty blocks themselves.
bool Verifier::verify(const unsigned char* first, const unsigned char* second,
                      std::uint32_t size, std::uint32_t /*offset*/) {
    if (first == nullptr || second == nullptr || size == 0) {
        throw Exceptions::WrongArgument("Null argument!",
                                        "KordoPlugin\\includeprivate\\Common/KordoPluginVerifier",
                                        "KordoPlugin::Verifier::verify", 21);
    }
    return std::memcmp(first, second, size) == 0;
}

}  // namespace KordoPlugin
