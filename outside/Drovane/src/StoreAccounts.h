// The store accounts made through this device, kept in the file accounts.json of the
// store's state folder: per account the user name, a salt and a password hash
// (PBKDF2-HMAC-SHA256; the password itself is never kept) and the tokens the account gave
// out, one per device. Read and written again at every call, so the accounts outlive the
// program. Used on the store's worker thread only.
#pragma once
#include <string>

namespace Drovane {

class StoreAccounts {
public:
    enum class Login { OK, UNKNOWN_USER, WRONG_PASSWORD };
    enum class Made { OK, TAKEN, NOT_SAVED };

    explicit StoreAccounts(std::string file) : file_(std::move(file)) {}

    bool exists(const std::string& user) const;
    // Keeps a new account: TAKEN when the user name is empty or taken, NOT_SAVED when the
    // account file cannot hold it (the file is left as it was).
    Made create(const std::string& user, const std::string& password);
    Login check(const std::string& user, const std::string& password) const;
    // The account's token for device, made on first use ("" for an unknown account).
    std::string token(const std::string& user, const std::string& device);
    // Ends the account's token for device.
    void endToken(const std::string& user, const std::string& device);

private:
    std::string file_;
};

}  // namespace Drovane
