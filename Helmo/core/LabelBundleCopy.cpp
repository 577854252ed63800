/*
 * Stores bundle bytes as a file in a folder named after their hash and size, under one temporary
 * root made on first use. A request first compares an existing copy byte for byte; without a match
 * it writes a scratch folder and renames it into place. The folder is returned only after its
 * content has been read back and found equal.
 */
#include "core/LabelBundleCopy.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace Localization {

const char BUNDLE_COPY_NAME[] = "root";

namespace fs = std::filesystem;

namespace {

// A folder of this process (mode 0700), removed at exit.
class CopyRoot {
public:
    // mkdtemp replaces the X's in the pattern itself. On failure path_ stays empty, which the
    // functions below take as "no copies possible".
    CopyRoot() {
        std::error_code error;
        std::string pattern = (fs::temp_directory_path(error) / "stavolo-labels-XXXXXX").string();
        if (!error && ::mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
    }
    ~CopyRoot() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

const std::string& copyRoot() {
    static const CopyRoot root;
    return root.path();
}

// FNV-1a: names a folder; the bytes themselves are compared before a folder is reused.
uint64_t contentHash(const std::string& bytes) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3ull;
    return hash;
}

std::string fileName(const std::string& folder) { return folder + "/" + BUNDLE_COPY_NAME + ".res"; }

bool holds(const std::string& folder, const std::string& bytes) {
    std::ifstream in(fileName(folder), std::ios::binary);
    if (!in) return false;
    const std::string present((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return present == bytes;
}

}  // namespace

std::string bundleCopyFolder(const std::string& bytes) {
    const std::string& root = copyRoot();
    if (root.empty()) return {};
    char name[40];
    // The hash gives 16 digits and the size at least 8, so 5000 bytes end in "00001388". A 64-bit
    // size needs at most 16, and 32 digits still fit the buffer.
    std::snprintf(name, sizeof name, "%016llx%08zx", static_cast<unsigned long long>(contentHash(bytes)),
                  bytes.size());
    const std::string folder = root + "/" + name;
    if (holds(folder, bytes)) return folder;

    // Written whole under a name of its own, then renamed: a folder is complete once visible.
    std::string scratch = root + "/new-XXXXXX";
    if (::mkdtemp(&scratch[0]) == nullptr) return {};
    bool written = false;
    {
        std::ofstream out(fileName(scratch), std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing before the test flushes the buffered bytes, so a full disk shows up in fail().
        out.close();
        written = !out.fail();
    }
    std::error_code error;
    if (written) fs::rename(scratch, folder, error);
    if (!written || error) fs::remove_all(scratch, error);  // another thread may have made it
    // This also settles a failed rename: a folder with the same bytes is accepted, one with other
    // bytes under an equal name gives the empty result.
    return holds(folder, bytes) ? folder : std::string();
}

// The root folder itself stays, because copyRoot() creates it only once and later copies still
// need it.
void removeBundleCopies() {
    const std::string& root = copyRoot();
    if (root.empty()) return;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(root, error)) {
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

}  // namespace Localization
