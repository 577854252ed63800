/*
 * Turns short texts into encrypted ones that can be stored as text, and back. crypt() seals with
 * AES-256-GCM and writes the prefix followed by base64 of nonce, cipher text and tag; decrypt()
 * takes the same layout apart and returns the text only if the tag matches. Both get their key
 * from currentKey(), which keeps one key per data folder, read from a file there or made on first
 * use. Every failure gives an empty string, so crypt() never hands back the clear text.
 */
#include "Drovane/CryptUtil.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Drovane/DataFolder.h"
#include "Pexo/Logger.h"

namespace Drovane {

namespace {

const char* const TAG = "Drovane::CryptUtil";
const char* const PREFIX = "v1:";
constexpr std::size_t KEY_SIZE = 32;
constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;

using Key = std::array<unsigned char, KEY_SIZE>;

bool readKey(const std::string& path, Key& key) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t got = 0;
    // read() may return fewer bytes than asked for, so it is repeated; a file with less than 32
    // bytes counts as no key.
    while (got < KEY_SIZE) {
        const ssize_t n = ::read(fd, key.data() + got, KEY_SIZE - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got == KEY_SIZE;
}

// Writes a new key under a temporary name and links it into place, so two processes
// starting together end up with the same key file.
bool createKey(const std::string& path, Key& key) {
    if (RAND_bytes(key.data(), KEY_SIZE) != 1) return false;
    const std::string temp = path + ".tmp" + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);
    // The key must be whole and on disk before the link gives it its final name, as another
    // process may read it from that moment.
    const bool written = ::write(fd, key.data(), KEY_SIZE) == static_cast<ssize_t>(KEY_SIZE) &&
                         ::fsync(fd) == 0;
    ::close(fd);
    // link() fails if the name exists, where rename() would replace a key that others already use.
    // The loser then drops its own key and reads the one in place.
    bool placed = written && ::link(temp.c_str(), path.c_str()) == 0;
    ::unlink(temp.c_str());
    if (!placed) return readKey(path, key);  // another process was first
    return true;
}

// The key of the current data folder; a key that cannot be stored stays in memory only
// (values encrypted with it cannot be read after a restart, but nothing is kept in clear).
Key currentKey() {
    static std::mutex mutex;
    static std::map<std::string, Key> keys;
    const std::string path = dataFolder(true) + "/drovane.key";
    // Held while the key is read or made, so two threads asking first cannot end up with different
    // keys. The path is the map key because the folder follows the environment.
    std::lock_guard<std::mutex> lock(mutex);
    auto it = keys.find(path);
    if (it != keys.end()) return it->second;
    Key key{};
    if (!readKey(path, key) && !createKey(path, key)) {
        Pexo::Logger::instance().log(6, TAG, "Cannot store the key file " + path +
                                                 "; using a key for this run only");
        // Drawn again in full, since a failed read may have left part of a file in the array.
        RAND_bytes(key.data(), KEY_SIZE);
    }
    keys[path] = key;
    return key;
}

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

std::string base64Encode(const std::vector<unsigned char>& bytes) {
    // The extra byte is for the zero that EVP_EncodeBlock writes at the end; resize() cuts it off
    // again.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool base64Decode(const std::string& text, std::vector<unsigned char>& bytes) {
    if (text.empty() || text.size() % 4 != 0) return false;
    bytes.assign(3 * text.size() / 4, 0);
    const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return false;
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding as data. 34 bytes are encoded as 48 characters ending in two
    // '='; decoding reports 36, and the two steps here bring it back to 34.
    if (text[text.size() - 1] == '=') --size;
    if (text[text.size() - 2] == '=') --size;
    bytes.resize(size);
    return true;
}

}  // namespace

std::string CryptUtil::crypt(const std::string& text) {
    const Key key = currentKey();
    // Nonce, cipher text, tag: a text of 5 bytes takes 12 + 5 + 16 = 33, which is 44 characters in
    // base64 and 47 with the prefix.
    std::vector<unsigned char> out(NONCE_SIZE + text.size() + TAG_SIZE);
    // A new nonce for each call; GCM loses its protection if one is used twice with the same key.
    if (RAND_bytes(out.data(), NONCE_SIZE) != 1) return std::string();
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!context ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
        EVP_EncryptUpdate(context.get(), out.data() + NONCE_SIZE, &length,
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), out.data() + NONCE_SIZE + length, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE,
                            out.data() + NONCE_SIZE + text.size()) != 1) {
        Pexo::Logger::instance().log(6, TAG, "Encryption failed");
        return std::string();
    }
    return PREFIX + base64Encode(out);
}

std::string CryptUtil::decrypt(const std::string& cipher) {
    const std::string prefix(PREFIX);
    if (cipher.compare(0, prefix.size(), prefix) != 0) return std::string();
    std::vector<unsigned char> bytes;
    // An empty text still has nonce and tag, so 28 bytes is the least possible, and the
    // subtraction below cannot wrap.
    if (!base64Decode(cipher.substr(prefix.size()), bytes) || bytes.size() < NONCE_SIZE + TAG_SIZE)
        return std::string();
    const Key key = currentKey();
    const std::size_t size = bytes.size() - NONCE_SIZE - TAG_SIZE;
    std::string text(size, '\0');
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    // The update step fills text before anything is verified. Only the final step compares the
    // tag, so text must not be used unless the whole chain succeeds.
    if (!context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes.data()) != 1 ||
        EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(&text[0]), &length,
                          bytes.data() + NONCE_SIZE, static_cast<int>(size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE,
                            bytes.data() + NONCE_SIZE + size) != 1 ||
        EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(&text[0]) + length,
                            &length) != 1) {
        return std::string();
    }
    return text;
}

}  // namespace Drovane
