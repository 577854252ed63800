/*
 * Queries, creates, removes, lists and syncs file system entries through direct POSIX and Linux
 * calls. Descriptors are opened per call and closed before it returns, so no state passes between
 * calls here. Error style varies: the space queries and listDirectory throw, while other methods
 * answer with false, an empty string or a shorter list. File system types are found by matching a
 * device number against the mount table, with a closer look at the device itself for fuseblk
 * mounts.
 */
#include "Gondal/Win32FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Gondal/Exception.h"

namespace Gondal {

std::uint64_t Win32FileSystem::getFreeSpace(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) GONDAL_THROW(FileSystemException, "Failed to get free space info!");
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The cast makes
    // the product 64 bits wide: 1000 blocks of 4096 bytes give 4096000.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::uint64_t Win32FileSystem::getTotalSpace(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) GONDAL_THROW(FileSystemException, "Failed to get total space info!");
    return static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
}

// rmdir takes only an empty directory, so one with contents gives false.
bool Win32FileSystem::removeDirectory(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

bool Win32FileSystem::removeFile(const std::string& path) {
    struct stat st {};
    // lstat looks at the link itself, so a symbolic link to a directory passes this test and the
    // link is removed, not its target.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    return ::unlink(path.c_str()) == 0;
}

bool Win32FileSystem::fileExists(const std::string& path) {
    // Because the file is really opened, one that this process can't read counts as missing.
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool exists = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    ::close(fd);
    return exists;
}

bool Win32FileSystem::isDirectory(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a directory counts as one.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// False also covers a path that already exists and a missing parent, since mkdir makes one level
// only.
bool Win32FileSystem::createDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }

std::vector<Win32FileSystem::Entry> Win32FileSystem::listDirectory(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) GONDAL_THROW(FileSystemException, "Can't list folder " + path + ": " + std::strerror(errno));
    std::vector<Entry> entries;
    // The "." and ".." entries are kept in the result, so a caller that recurses must skip them.
    while (dirent* item = ::readdir(dir)) {
        Entry entry;
        entry.name = item->d_name;
        if (item->d_type == DT_DIR) {
            entry.isDirectory = true;
        } else if (item->d_type == DT_UNKNOWN || item->d_type == DT_LNK) {
            // A link's d_type says nothing of its target, and some file systems report DT_UNKNOWN,
            // so both cases need a stat. The first one follows links, so a dangling link is not a
            // directory; a link to a folder gets both flags.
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
    // On success the stream owns dirFd and closedir releases it; only a failure leaves it to be
    // closed by hand.
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    const std::string prefix = !path.empty() && path.back() == '/' ? path : path + "/";
    // Subfolders are visited after this folder has been read to its end. Its stream stays open
    // meanwhile, since openat needs the descriptor, so the walk holds one descriptor per level of
    // depth.
    std::vector<std::string> folders;
    while (dirent* item = ::readdir(dir)) {
        const char* name = item->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (item->d_type == DT_DIR) {
            folders.emplace_back(name);
            continue;
        }
        // Links, sockets and devices are dropped without a stat; an unknown type is settled by the
        // fstatat below.
        if (item->d_type != DT_REG && item->d_type != DT_UNKNOWN) continue;
        struct stat st {};
        // An entry that vanished since readdir is skipped, not treated as an error.
        if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            out.push_back({prefix + name, static_cast<std::uint64_t>(st.st_size)});
        } else if (S_ISDIR(st.st_mode)) {
            folders.emplace_back(name);
        }
    }
    for (const std::string& name : folders) {
        // O_NOFOLLOW refuses a folder that was swapped for a link after it was listed, which keeps
        // the walk inside the tree and free of link loops.
        int sub = ::openat(::dirfd(dir), name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) addFileSizes(sub, prefix + name, out);
    }
    ::closedir(dir);
}

}  // namespace

std::vector<Win32FileSystem::FileSize> Win32FileSystem::listFileSizes(const std::string& folder) {
    std::vector<FileSize> files;
    // The top folder may itself be a link. One that can't be opened gives an empty list, just like
    // an empty folder.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) addFileSizes(fd, folder, files);
    return files;
}

bool Win32FileSystem::syncFileSystem(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    // syncfs writes out the whole file system that holds path, not just that file.
    const bool ok = ::syncfs(fd) == 0;
    ::close(fd);
    return ok;
}

bool Win32FileSystem::syncDirectory(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // Syncing a directory makes created, renamed and removed names durable. EINVAL means it
    // doesn't support this and counts as success; errno is read before close can change it.
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    ::close(fd);
    return ok;
}

namespace {

// The kind of file system on a block device "major:minor" (source its node): what udev
// found on it, else what its boot sector says when this process may read it.
std::string deviceFileSystem(const std::string& majorMinor, const std::string& source) {
    std::ifstream udev("/run/udev/data/b" + majorMinor);
    std::string line;
    while (std::getline(udev, line)) {
        // The prefix is 13 characters long, so "E:ID_FS_TYPE=exfat" returns "exfat".
        if (line.rfind("E:ID_FS_TYPE=", 0) == 0) return line.substr(13);
    }
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "";
    char sector[512] = {};
    // A full sector is required, so the fixed offsets compared below always hold data read from
    // the device.
    const bool read = ::pread(fd, sector, sizeof sector, 0) == static_cast<ssize_t>(sizeof sector);
    ::close(fd);
    if (!read) return "";
    const std::string boot(sector, sizeof sector);
    // The exFAT name is padded to eight characters with spaces. FAT32 keeps its type text at
    // offset 82, FAT12 and FAT16 at 54, and all three are reported under the Linux driver name
    // "vfat".
    if (boot.compare(3, 8, "EXFAT   ") == 0) return "exfat";
    if (boot.compare(82, 5, "FAT32") == 0 || boot.compare(54, 5, "FAT12") == 0 ||
        boot.compare(54, 5, "FAT16") == 0) {
        return "vfat";
    }
    return "";
}

}  // namespace

std::string Win32FileSystem::fileSystemType(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "";
    return fileSystemTypeOfDevice(static_cast<std::uint64_t>(st.st_dev));
}

std::string Win32FileSystem::fileSystemTypeOfDevice(std::uint64_t device) {
    const dev_t dev = static_cast<dev_t>(device);
    const std::string majorMinor = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    // id parent major:minor root mountpoint options [optional...] - type source superoptions;
    // the last mount of the device is the one in use.
    std::ifstream in("/proc/self/mountinfo");
    std::string line, type, source;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string part; fields >> part;) parts.push_back(part);
        // The third field is the device number, such as "8:1"; shorter lines are ignored.
        if (parts.size() < 3 || parts[2] != majorMinor) continue;
        // The number of optional fields varies, so the "-" is searched for from index 6. In "36 35
        // 8:1 / /mnt rw shared:1 - ext4 /dev/sda1 rw" it sits at 7, giving type "ext4" from 8 and
        // source "/dev/sda1" from 9. The bound keeps both reads in range.
        for (std::size_t i = 6; i + 2 < parts.size(); ++i) {
            if (parts[i] != "-") continue;
            type = parts[i + 1];
            source = parts[i + 2];
            break;
        }
    }
    // "fuseblk" tells only how the device is mounted, so the device is asked for its real format.
    // Otherwise "fuse.sshfs" becomes "sshfs", and a device with no mount line gives an empty
    // string.
    if (type == "fuseblk") return deviceFileSystem(majorMinor, source);
    if (type.rfind("fuse.", 0) == 0) return type.substr(5);
    return type;
}

}  // namespace Gondal
