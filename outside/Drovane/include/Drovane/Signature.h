// Account credentials handed to a request: user name, password and token. Secret: never
// logged or journalled.
#pragma once
#include <string>

namespace Drovane {

class Signature {
public:
    Signature() = default;
    Signature(std::string username, std::string password, std::string token)
        : username_(std::move(username)), password_(std::move(password)), token_(std::move(token)) {}

    const std::string& getUsername() const { return username_; }
    const std::string& getPassword() const { return password_; }
    const std::string& getToken() const { return token_; }

private:
    std::string username_;
    std::string password_;
    std::string token_;
};

}  // namespace Drovane
