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

namespace {

// Adds the regular files below the open folder dirFd (closed here) named path.
void addFileSizes(int dirFd, const std::string& path, std::vector<Win32FileSystem::FileSize>& out) {
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    const std::string prefix = !path.empty() && path.back() == '/' ? path : path + "/";
    std::vector<std::string> folders;
    while (dirent* item = ::readdir(dir)) {
        const char* name = item->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (item->d_type == DT_DIR) {
            folders.emplace_back(name);
            continue;
        }
        if (item->d_type != DT_REG && item->d_type != DT_UNKNOWN) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            out.push_back({prefix + name, static_cast<std::uint64_t>(st.st_size)});
        } else if (S_ISDIR(st.st_mode)) {
            folders.emplace_back(name);
        }
    }
    for (const std::string& name : folders) {
        int sub = ::openat(::dirfd(dir), name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) addFileSizes(sub, prefix + name, out);
    }
    ::closedir(dir);
}

}  // namespace

std::vector<Win32FileSystem::FileSize> Win32FileSystem::listFileSizes(const std::string& folder) {
    std::vector<FileSize> files;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) addFileSizes(fd, folder, files);
    return files;
}

bool Win32FileSystem::syncFileSystem(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const bool ok = ::syncfs(fd) == 0;
    ::close(fd);
    return ok;
}

bool Win32FileSystem::syncDirectory(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    ::close(fd);
    return ok;
}

}  // namespace Gondal
