// Small helpers the simulated store's files share: catalogue texts, safe relative paths and
// request casts. Any thread.
#pragma once
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "Drovane/Request.h"

namespace Drovane::StoreSupport {

// A text member of a catalogue object ("" when absent or not a text).
inline std::string text(const nlohmann::ordered_json& object, const char* key) {
    auto it = object.find(key);
    return (it != object.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// A catalogue file name as a relative path that stays inside its folder (empty if it would not).
inline std::filesystem::path safeRelative(const std::string& name) {
    const std::filesystem::path path = std::filesystem::path(name).lexically_normal();
    if (path.empty() || path.is_absolute() || *path.begin() == "..") return std::filesystem::path();
    return path;
}

// The catalogue's account of user (null when it lists none).
inline const nlohmann::ordered_json* catalogueAccount(const nlohmann::ordered_json& catalogue,
                                                      const std::string& user) {
    auto accounts = catalogue.find("accounts");
    if (user.empty() || accounts == catalogue.end() || !accounts->is_array()) return nullptr;
    for (const auto& account : *accounts)
        if (account.is_object() && text(account, "user") == user) return &account;
    return nullptr;
}

template <typename T>
const T& as(const Request& request) {
    return static_cast<const T&>(request);
}

}  // namespace Drovane::StoreSupport
