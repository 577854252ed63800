/*
 * Holds the root folder of a card open and does the work on it relative to that one descriptor.
 * The root is looked up once, in the constructor, with links refused in its whole path; later
 * calls stay with that folder even if its path comes to mean another. Calls that open, change or
 * list things raise a FileOverride for their own length and mostly hand over to the At functions
 * of Beneath. After release(), or when the root could not be opened, they fail or answer with
 * nothing.
 */
#include "Gondal/Card.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "Gondal/Exception.h"

namespace Gondal {

namespace {

// Kernels before 5.6 (or a sandbox that refuses the call) have no openat2.
std::atomic<bool> noOpenat2{false};

// Open for reading and not O_PATH, because the descriptors go to fdopendir, which has to read the
// folder.
constexpr int READ_FOLDER = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// path (from "/" when absolute, else from the working folder), every piece refused when it
// is a link, as a descriptor opened with flags (which hold O_DIRECTORY); -1 with errno set.
int openNoLinks(int at, const std::string& path, int flags) {
    if (!noOpenat2.load()) {
        struct open_how how {};
        how.flags = static_cast<std::uint64_t>(flags);
        // RESOLVE_BENEATH refuses absolute paths, so it is left out for the root's own path, which
        // is looked up from AT_FDCWD and may start with "/".
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS |
                      (at == AT_FDCWD ? 0 : RESOLVE_BENEATH);
        const long fd = ::syscall(SYS_openat2, at, path.c_str(), &how, sizeof how);
        // A descriptor or a true failure is returned as it is, -1 with errno set; just the two
        // errors that may mean a missing call lead on to the walk.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
        noOpenat2.store(true);
    }
    // Piece by piece, each opened without following it.
    const bool absolute = !path.empty() && path.front() == '/';
    int current = ::openat(absolute ? AT_FDCWD : at, absolute ? "/" : ".", flags | O_NOFOLLOW);
    for (std::string::size_type start = 0; current >= 0 && start < path.size();) {
        std::string::size_type end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string piece = path.substr(start, end - start);
        start = end + 1;
        if (piece.empty() || piece == ".") continue;
        // A ".." could climb out of the card, so below an open root it ends the walk with the
        // error that the kernel gives for this. In the root's own path it is allowed.
        if (piece == ".." && at != AT_FDCWD) {
            ::close(current);
            errno = EXDEV;
            return -1;
        }
        // The next folder is opened before the current one is closed, as it is looked up in it. A
        // failure makes current -1 and ends the loop.
        const int next = ::openat(current, piece.c_str(), flags | O_NOFOLLOW);
        ::close(current);
        current = next;
    }
    return current;
}

// The folder rel below the open folder rootFd, opened for reading with no link followed.
int openCardFolder(int rootFd, const std::string& rel) {
    // An empty path is an error for the system, so the root itself is asked for as ".".
    if (rel.empty()) return ::openat(rootFd, ".", READ_FOLDER);
    return openNoLinks(rootFd, rel, READ_FOLDER);
}

// The kind of file system the descriptor lies on: as the mount table names its device,
// else as the file system tells it.
std::string typeOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "";
    std::string type = Win32FileSystem::fileSystemTypeOfDevice(static_cast<std::uint64_t>(st.st_dev));
    if (!type.empty()) return type;
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return "";
    // Reached only when the mount table gave no name. The FAT number is shared by the FAT
    // variants, and all are called vfat here; an empty answer means unknown.
    switch (fs.f_type) {
        case MSDOS_SUPER_MAGIC: return "vfat";
        case EXT4_SUPER_MAGIC: return "ext4";
        default: return "";
    }
}

}  // namespace

Card::Card(const std::string& root) : root_(root) {
    {
        // The inner block ends the override before typeOf runs. A root that cannot be opened does
        // not throw but leaves fd_ negative, which the methods test.
        const FileOverride raise;
        fd_ = openNoLinks(AT_FDCWD, root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    // The mount table and the device's own record are read with the service's own rights.
    if (fd_ >= 0) type_ = typeOf(fd_);
}

Card::~Card() { release(); }

void Card::release() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second release(), or the destructor after it, do nothing instead of closing a number
    // that may be in use again.
    fd_ = -1;
}

bool Card::identity(std::uint64_t& device, std::uint64_t& inode) const {
    struct stat st {};
    // On false the two numbers are left as the caller had them.
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
    device = static_cast<std::uint64_t>(st.st_dev);
    inode = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

bool Card::identityOf(const std::string& root, std::uint64_t& device, std::uint64_t& inode) {
    // The temporary card opens the root under the same rules as a lasting one and closes it at the
    // end of this statement.
    return Card(root).identity(device, inode);
}

std::uint64_t Card::freeSpace() const {
    struct statvfs st {};
    if (fd_ < 0 || ::fstatvfs(fd_, &st) != 0) {
        GONDAL_THROW(FileSystemException, "Failed to get free space info!");
    }
    // Counts the blocks open to ordinary users, without those reserved for root. The cast comes
    // before the product so that it is made in 64 bits: 2,000,000 blocks of 4096 bytes are
    // 8,192,000,000, more than 32 bits hold.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::uint64_t Card::totalSpace() const {
    struct statvfs st {};
    if (fd_ < 0 || ::fstatvfs(fd_, &st) != 0) {
        GONDAL_THROW(FileSystemException, "Failed to get total space info!");
    }
    // Includes the reserved blocks, so total less free is more than what files take up when there
    // are any.
    return static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
}

bool Card::sync(int& error) const {
    const FileOverride raise;
    // syncfs takes no O_PATH descriptor: the root itself is opened through it.
    const int fd = fd_ >= 0 ? ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (fd < 0) {
        error = fd_ >= 0 ? errno : EBADF;
        return false;
    }
    // Flushes the whole file system that the root lies on, not just what is below the root.
    const bool ok = ::syncfs(fd) == 0;
    // Read before the close, which could change errno.
    error = ok ? 0 : errno;
    ::close(fd);
    return ok;
}

int Card::openFile(const std::string& rel, Beneath::Mode mode) const {
    const FileOverride raise;
    // fd_ may be -1 here and in the calls below; Beneath tests it and refuses.
    return Beneath::openFileAt(fd_, root_, rel, mode);
}

Beneath::Kind Card::kindOf(const std::string& rel, std::uint64_t* size) const {
    const FileOverride raise;
    return Beneath::kindAt(fd_, rel, size);
}

bool Card::makeFolders(const std::string& rel) const {
    const FileOverride raise;
    return Beneath::makeFoldersAt(fd_, rel);
}

bool Card::removeFile(const std::string& rel) const {
    const FileOverride raise;
    return Beneath::removeFileAt(fd_, rel);
}

bool Card::removeFolder(const std::string& rel) const {
    const FileOverride raise;
    return Beneath::removeFolderAt(fd_, rel);
}

bool Card::rename(const std::string& from, const std::string& to, std::string& reason) const {
    const FileOverride raise;
    return Beneath::renameAt(fd_, from, to, reason);
}

std::vector<Beneath::Entry> Card::list(const std::string& rel) const {
    const FileOverride raise;
    return Beneath::listAt(fd_, root_, rel);
}

Beneath::Folder Card::folder(const std::string& rel, bool create) const {
    // Takes no override here: the last argument makes the Folder raise it for itself. The Folder
    // has its own descriptor and stays usable after the card is released.
    return Beneath::Folder(fd_, root_, rel, create, true);
}

bool Card::folderIdentity(const std::string& rel, std::uint64_t& device,
                          std::uint64_t& inode) const {
    const FileOverride raise;
    const int fd = fd_ >= 0 ? openCardFolder(fd_, rel) : -1;
    // When the folder cannot be opened, device and inode stay untouched; the result has to be
    // tested first.
    if (fd < 0) return false;
    struct stat st {};
    const bool found = ::fstat(fd, &st) == 0;
    ::close(fd);
    device = static_cast<std::uint64_t>(st.st_dev);
    inode = static_cast<std::uint64_t>(st.st_ino);
    return found;
}

bool Card::onlyFoldersIn(const std::string& rel, std::vector<std::string>& folders) const {
    const FileOverride raise;
    // An empty folder gives true with no names, and one that cannot be read gives false. After
    // false the list may hold the folders met before the first other entry, so it is not complete.
    folders.clear();
    const int fd = fd_ >= 0 ? openCardFolder(fd_, rel) : -1;
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        // A failed fdopendir has not taken the descriptor, so it is still closed here; after
        // success closedir does it.
        if (fd >= 0) ::close(fd);
        return false;
    }
    bool only = true;
    while (dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // A link to a folder is not a folder here, whether the entry tells its type or has to be
        // looked up.
        const bool folder = item->d_type == DT_DIR ||
                            (item->d_type == DT_UNKNOWN &&
                             ::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISDIR(st.st_mode));
        if (!folder) {
            only = false;
            break;
        }
        folders.push_back(name);
    }
    ::closedir(dir);
    return only;
}

namespace {

using FileSize = Win32FileSystem::FileSize;

// Adds the regular files of the open folder dir (at rel below the root, named prefix in
// the answer) to files and the paths of its sub-folders to folders.
void listFolder(DIR* dir, const std::string& rel, const std::string& prefix,
                std::vector<FileSize>& files, std::vector<std::string>& folders) {
    while (dirent* item = ::readdir(dir)) {
        const char* name = item->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        bool folder = item->d_type == DT_DIR;
        if (!folder) {
            // Links and special files are passed over. A regular file still needs the look below
            // for its size, and an unknown type for its kind; a folder needs neither.
            if (item->d_type != DT_REG && item->d_type != DT_UNKNOWN) continue;
            struct stat st {};
            if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISREG(st.st_mode)) {
                files.push_back({prefix + name, static_cast<std::uint64_t>(st.st_size)});
            }
            folder = S_ISDIR(st.st_mode);
        }
        // Below the root "b" stays "b"; in folder "a" it becomes "a/b", the form in which
        // openCardFolder takes it.
        if (folder) folders.push_back(rel.empty() ? std::string(name) : rel + "/" + name);
    }
}

}  // namespace

std::vector<FileSize> Card::listFileSizes() const {
    const FileOverride raise;
    std::vector<FileSize> files;
    if (fd_ < 0) return files;
    const std::string base = !root_.empty() && root_.back() == '/' ? root_ : root_ + "/";
    // The empty path is the root. With sub-folders a and b, b is pushed first and a last, so a is
    // taken next and its own sub-folders come before b.
    std::vector<std::string> pending{std::string()};  // the next folder to list is the last
    std::vector<std::string> folders;
    while (!pending.empty()) {
        const std::string rel = std::move(pending.back());
        pending.pop_back();
        // Opened anew from the root by its path, so just one folder of the tree is held open at a
        // time, however deep it goes.
        const int fd = openCardFolder(fd_, rel);
        DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (dir == nullptr) {
            if (fd >= 0) ::close(fd);
            // A folder that cannot be opened is left out without a word, and the rest is still
            // listed.
            continue;
        }
        // listFolder appends, so the names of the folder before must go, or they would be listed
        // again.
        folders.clear();
        listFolder(dir, rel, rel.empty() ? base : base + rel + "/", files, folders);
        ::closedir(dir);
        // The first sub-folder comes next, then its own sub-folders, as a recursion would.
        for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
            pending.push_back(std::move(*folder));
        }
    }
    return files;
}

}  // namespace Gondal
