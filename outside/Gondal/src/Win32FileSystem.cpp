#include "Gondal/Win32FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Gondal/Exception.h"

namespace Gondal {

std::uint64_t Win32FileSystem::getFreeSpace(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) GONDAL_THROW(FileSystemException, "Failed to get free space info!");
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::uint64_t Win32FileSystem::getTotalSpace(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) GONDAL_THROW(FileSystemException, "Failed to get total space info!");
    return static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
}

bool Win32FileSystem::removeDirectory(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

bool Win32FileSystem::removeFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    return ::unlink(path.c_str()) == 0;
}

bool Win32FileSystem::fileExists(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool exists = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    ::close(fd);
    return exists;
}

bool Win32FileSystem::isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Win32FileSystem::createDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }

std::vector<Win32FileSystem::Entry> Win32FileSystem::listDirectory(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) GONDAL_THROW(FileSystemException, "Can't list folder " + path + ": " + std::strerror(errno));
    std::vector<Entry> entries;
    while (dirent* item = ::readdir(dir)) {
        Entry entry;
        entry.name = item->d_name;
        if (item->d_type == DT_DIR) {
            entry.isDirectory = true;
        } else if (item->d_type == DT_UNKNOWN || item->d_type == DT_LNK) {
            struct stat st {};
            entry.isDirectory = ::fstatat(::dirfd(dir), item->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
            entry.isSymbolicLink =
                item->d_type == DT_LNK ||
                (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode));
        }
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    return entries;
}

}  // namespace Gondal
