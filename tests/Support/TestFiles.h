// Whole files read and written in one call, chart files with a valid header, folders that
// refuse new files and the count of open descriptors, for the tests that put charts on cards
// and read them back.
#pragma once
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace TestSupport {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Makes the missing parent folders first.
inline void writeFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A chart file of size bytes made from seed, whose header checksum covers all of its bytes.
inline std::string chartFile(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761u + 3;
    for (auto& c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    for (int i = 0; i < 4; ++i) bytes[10 + i] = static_cast<char>(std::uint32_t(size) >> (8 * i));
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < size; ++i)
        if (i < 6 || i > 9) sum += static_cast<unsigned char>(bytes[i]);
    for (int i = 0; i < 4; ++i) bytes[6 + i] = static_cast<char>(sum >> (8 * i));
    return bytes;
}

// Sets or clears the immutable flag of folder, which then refuses new files to everyone,
// the super-user included (as a write-protected card does); false where it cannot be set
// (no such right, or a file system without the flag).
inline bool setImmutable(const std::string& folder, bool on) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// Makes folder immutable for its lifetime, where the flag can be set, and clears the flag
// again however the test ends.
class ImmutableFolder {
public:
    explicit ImmutableFolder(std::string folder) : folder_(std::move(folder)), set_(setImmutable(folder_, true)) {}
    ~ImmutableFolder() { release(); }
    ImmutableFolder(const ImmutableFolder&) = delete;
    ImmutableFolder& operator=(const ImmutableFolder&) = delete;

    // False where the flag cannot be set here.
    bool isSet() const { return set_; }
    // Clears the flag before the end.
    void release() {
        if (set_) set_ = !setImmutable(folder_, false);
    }

private:
    std::string folder_;
    bool set_;
};

// The descriptors the process has open now, the one this count reads through included.
inline std::size_t openDescriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

}  // namespace TestSupport
