/*
 * Keeps the store's accounts as one JSON document on disk. A public call loads the whole document,
 * looks the user up and, if it changed something, writes the whole document back through a
 * temporary file. Nothing is cached between calls, so they must not overlap: the later save would
 * drop the other's change. A password is checked by hashing it again with the account's salt, and
 * device tokens are random text that stays the same until ended.
 */
#include "StoreAccounts.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Gondal/Converter.h"
#include "Pexo/Logger.h"
#include "Ruvel/JsonText.h"

namespace Drovane {

namespace {

using Json = nlohmann::ordered_json;
// The count is not stored with the accounts: changing it makes every hash already in the file stop
// matching.
constexpr int HASH_ROUNDS = 10000;

// Gives an empty string when more than 32 bytes are asked for or the generator fails.
std::string randomHex(std::size_t bytes) {
    unsigned char buffer[32];
    if (bytes > sizeof buffer || RAND_bytes(buffer, static_cast<int>(bytes)) != 1) return std::string();
    return Gondal::Converter::convertBytesArrayToHexString(buffer, bytes);
}

// The salt goes in as its stored text, not decoded from hex, so create() and check() must pass it
// in the same form.
std::string hashOf(const std::string& password, const std::string& salt) {
    unsigned char out[32];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          HASH_ROUNDS, EVP_sha256(), sizeof out, out) != 1)
        return std::string();
    return Gondal::Converter::convertBytesArrayToHexString(out, sizeof out);
}

// The accounts document: {"accounts": [{"user", "salt", "hash", "tokens": {device: token}}]}.
Json load(const std::string& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    Json document = in ? Ruvel::parseJsonOrDiscarded(text.str()) : Json();
    // A missing file, broken JSON or a document of another shape counts as no accounts, so callers
    // can rely on an "accounts" array.
    if (!document.is_object() || !document.contains("accounts") || !document["accounts"].is_array())
        document = {{"accounts", Json::array()}};
    return document;
}

bool save(const std::string& file, const Json& document) {
    std::string text;
    try {
        text = document.dump(2);
    } catch (const Json::exception& e) {
        // Text that is not UTF-8 cannot be written: the file stays as it was.
        Pexo::Logger::instance().log(6, "Drovane::Store", std::string("Cannot save the store accounts: ") + e.what());
        return false;
    }
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ignored);
    // Written beside the real file so that the rename below stays on one file system and replaces
    // it in one step.
    const std::string temporary = file + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
        // Flushing here brings a full disk to light before the rename, while the old file is still
        // in place.
        if (!out.flush()) {
            out.close();
            std::filesystem::remove(temporary, ignored);
            return false;
        }
    }
    ::chmod(temporary.c_str(), 0600);
    if (std::rename(temporary.c_str(), file.c_str()) != 0) {
        Pexo::Logger::instance().log(6, "Drovane::Store", "Cannot save the store accounts");
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    return true;
}

// The result points into document, so it is valid only while document lives and its account list
// does not change.
Json* find(Json& document, const std::string& user) {
    for (Json& account : document["accounts"])
        if (account.is_object() && account.value("user", "") == user) return &account;
    return nullptr;
}

}  // namespace

bool StoreAccounts::exists(const std::string& user) const {
    Json document = load(file_);
    return find(document, user) != nullptr;
}

StoreAccounts::Made StoreAccounts::create(const std::string& user, const std::string& password) {
    Json document = load(file_);
    if (user.empty() || find(document, user)) return Made::TAKEN;
    const std::string salt = randomHex(16);
    const std::string hash = hashOf(password, salt);
    if (salt.empty() || hash.empty()) return Made::NOT_SAVED;
    document["accounts"].push_back({{"user", user}, {"salt", salt}, {"hash", hash}, {"tokens", Json::object()}});
    return save(file_, document) ? Made::OK : Made::NOT_SAVED;
}

StoreAccounts::Login StoreAccounts::check(const std::string& user, const std::string& password) const {
    Json document = load(file_);
    const Json* account = find(document, user);
    if (!account) return Login::UNKNOWN_USER;
    const std::string hash = hashOf(password, account->value("salt", ""));
    // An empty hash means the derivation failed; without this test it would match an account that
    // has no stored hash.
    return !hash.empty() && hash == account->value("hash", "") ? Login::OK : Login::WRONG_PASSWORD;
}

std::string StoreAccounts::token(const std::string& user, const std::string& device) {
    Json document = load(file_);
    Json* account = find(document, user);
    if (!account) return std::string();
    Json& tokens = (*account)["tokens"];
    // A missing "tokens" entry has just been created as null by the lookup above; it becomes an
    // object here.
    if (!tokens.is_object()) tokens = Json::object();
    if (tokens.contains(device) && tokens[device].is_string()) return tokens[device].get<std::string>();
    const std::string token = randomHex(16);
    tokens[device] = token;
    // A token that could not be stored is not given out, since the next call would make a
    // different one.
    return save(file_, document) ? token : std::string();
}

void StoreAccounts::endToken(const std::string& user, const std::string& device) {
    Json document = load(file_);
    Json* account = find(document, user);
    // Returns without writing when there is nothing to end.
    if (!account || !(*account)["tokens"].is_object() || !(*account)["tokens"].contains(device)) return;
    (*account)["tokens"].erase(device);
    save(file_, document);
}

}  // namespace Drovane
