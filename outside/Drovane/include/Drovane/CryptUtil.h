// Encrypts short secrets (the account password) for storage: AES-256-GCM under a random
// key kept in the data folder ("drovane.key", mode 0600), output "v1:" + Base64 of
// nonce, ciphertext and tag. Safe from any thread.
#pragma once
#include "Drovane/Api.h"
#include <string>

namespace Drovane {

class DROVANE_API CryptUtil {
public:
    // The encrypted form of text (a new nonce every call, so two results differ).
    static std::string crypt(const std::string& text);
    // The text back; "" when cipher is not a valid encryption under this key.
    static std::string decrypt(const std::string& cipher);
};

}  // namespace Drovane
