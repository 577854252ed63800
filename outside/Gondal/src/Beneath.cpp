#include "Gondal/Beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "Gondal/Exception.h"
#include "Gondal/FileOverride.h"

namespace Gondal {

namespace {

// Owns one descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The pieces of rel; false for an absolute path or a ".." piece. Empty and "." pieces go.
bool split(const std::string& rel, std::vector<std::string>& pieces) {
    if (!rel.empty() && rel.front() == '/') return false;
    std::string::size_type start = 0;
    while (start <= rel.size()) {
        std::string::size_type end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        std::string piece = rel.substr(start, end - start);
        if (piece == "..") return false;
        if (!piece.empty() && piece != ".") pieces.push_back(piece);
        start = end + 1;
    }
    return true;
}

bool isFolder(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// Kernels before 5.6 (or a sandbox that refuses the call) have no openat2.
std::atomic<bool> noOpenat2{false};

// The folder made of the first count pieces, beneath rootFd, as an O_PATH descriptor; -1
// (errno set) when a piece is missing, a link or not a folder.
int openFolder(int rootFd, const std::vector<std::string>& pieces, std::size_t count) {
    if (count == 0) return ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    if (!noOpenat2.load()) {
        std::string joined;
        for (std::size_t i = 0; i < count; ++i) joined += (i ? "/" : "") + pieces[i];
        struct open_how how {};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd = ::syscall(SYS_openat2, rootFd, joined.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != ENOSYS && errno != EPERM) return -1;
        noOpenat2.store(true);
    }
    Fd current(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    for (std::size_t i = 0; i < count && current.ok(); ++i) {
        Fd next(::openat(current.get(), pieces[i].c_str(),
                         O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.ok() && !isFolder(next.get())) {
            errno = ENOTDIR;
            return -1;
        }
        current = std::move(next);
    }
    return current.release();
}

// The root this thread holds, null when none.
thread_local const Beneath::HeldRoot* heldRoot = nullptr;

bool heldHere(const std::string& root) { return heldRoot != nullptr && heldRoot->root() == root; }

// root with its last piece never followed: O_NOFOLLOW does not hold for a path that ends in
// "/", so the trailing separators go ("/" itself stays).
int openRootEntry(const std::string& root) {
    std::string entry = root;
    while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
    // The card's own root: reaching it may take the override (a card mounted for the
    // desktop's user), what lies beside it never does.
    const FileOverride raise;
    return ::open(entry.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// root as an O_PATH descriptor: the held one's copy when this thread holds root (never
// looked up again by its path), else root looked up as it is.
Fd openRoot(const std::string& root) {
    if (heldHere(root)) {
        if (!heldRoot->isOpen()) {
            errno = ESTALE;
            return Fd();
        }
        return Fd(::fcntl(heldRoot->descriptor(), F_DUPFD_CLOEXEC, 0));
    }
    return Fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The folder made of pieces beneath root, opened for reading (an O_PATH descriptor can
// neither be synced nor read); -1 when it cannot be reached.
int openReadable(const std::string& root, const std::vector<std::string>& pieces) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    Fd rootFd = openRoot(root);
    if (pieces.empty()) return rootFd.ok() ? ::openat(rootFd.get(), ".", flags) : -1;
    if (!rootFd.ok()) return -1;
    Fd folder(openFolder(rootFd.get(), pieces, pieces.size()));
    return folder.ok() ? ::openat(folder.get(), ".", flags) : -1;
}

// The parent folder of rel's last piece beneath root, and that piece.
struct Parent {
    Fd folder;
    std::string leaf;
};

bool openParent(const std::string& root, const std::string& rel, Parent& parent) {
    std::vector<std::string> pieces;
    if (!split(rel, pieces)) {
        errno = EXDEV;
        return false;
    }
    if (pieces.empty()) {
        errno = EINVAL;
        return false;
    }
    Fd rootFd = openRoot(root);
    if (!rootFd.ok()) return false;
    parent.folder = Fd(openFolder(rootFd.get(), pieces, pieces.size() - 1));
    parent.leaf = pieces.back();
    return parent.folder.ok();
}

Beneath::Kind kindOfMode(mode_t mode) {
    if (S_ISREG(mode)) return Beneath::Kind::REGULAR;
    if (S_ISDIR(mode)) return Beneath::Kind::DIRECTORY;
    if (S_ISLNK(mode)) return Beneath::Kind::LINK;
    return Beneath::Kind::OTHER;
}

std::string joined(const std::string& root, const std::string& rel) {
    if (!root.empty() && root.back() == '/') return root + rel;
    return root + "/" + rel;
}

[[noreturn]] void refuse(const std::string& root, const std::string& rel, const std::string& why) {
    GONDAL_THROW(FileSystemException, "Can't open file " + joined(root, rel) + ": " + why);
}

}  // namespace

namespace {

// The file leaf in the folder at opened as openFile says; root and rel name it in messages.
int openLeaf(int at, const char* leaf, Beneath::Mode mode, const std::string& root,
             const std::string& rel) {
    if (mode == Beneath::Mode::CREATE) {
        // Exclusive: nothing of that name, not even a dangling link, is written through.
        Fd fd(::openat(at, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd.ok()) refuse(root, rel, std::strerror(errno));
        return fd.release();
    }

    // Look before opening: opening a device file can have effects of its own.
    struct stat st {};
    if (::fstatat(at, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) refuse(root, rel, std::strerror(errno));
    if (S_ISLNK(st.st_mode)) refuse(root, rel, "a symbolic link is not followed");
    if (!S_ISREG(st.st_mode)) refuse(root, rel, "not a regular file");

    // Non-blocking, so a FIFO swapped in meanwhile cannot hold the open; checked again on
    // what was really opened. The flag stays: it changes nothing for a regular file.
    const int access = mode == Beneath::Mode::READ ? O_RDONLY : O_RDWR;
    Fd fd(::openat(at, leaf, access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.ok()) {
        refuse(root, rel, errno == ELOOP ? "a symbolic link is not followed" : std::strerror(errno));
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) refuse(root, rel, "not a regular file");
    return fd.release();
}

// A plain name in a folder: no separator, not "." or "..".
bool isName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

int Beneath::openFile(const std::string& root, const std::string& rel, Mode mode) {
    const FileOverride raise(heldHere(root));
    Parent parent;
    if (!openParent(root, rel, parent)) refuse(root, rel, std::strerror(errno));
    return openLeaf(parent.folder.get(), parent.leaf.c_str(), mode, root, rel);
}

Beneath::Kind Beneath::kindOf(const std::string& root, const std::string& rel) {
    const FileOverride raise(heldHere(root));
    std::vector<std::string> pieces;
    if (!split(rel, pieces)) return Kind::MISSING;
    if (pieces.empty()) {
        Fd rootFd = openRoot(root);
        return rootFd.ok() ? Kind::DIRECTORY : Kind::MISSING;
    }
    Parent parent;
    if (!openParent(root, rel, parent)) return Kind::MISSING;
    struct stat st {};
    if (::fstatat(parent.folder.get(), parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Kind::MISSING;
    return kindOfMode(st.st_mode);
}

bool Beneath::makeFolders(const std::string& root, const std::string& rel) {
    const FileOverride raise(heldHere(root));
    std::vector<std::string> pieces;
    if (!split(rel, pieces)) return false;
    Fd current = openRoot(root);
    for (const std::string& piece : pieces) {
        if (!current.ok()) return false;
        const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        Fd next(::openat(current.get(), piece.c_str(), flags));
        if (!next.ok() && errno == ENOENT) {
            if (::mkdirat(current.get(), piece.c_str(), 0777) != 0 && errno != EEXIST) return false;
            next = Fd(::openat(current.get(), piece.c_str(), flags));
        }
        if (next.ok() && !isFolder(next.get())) return false;
        current = std::move(next);
    }
    return current.ok();
}

bool Beneath::removeFile(const std::string& root, const std::string& rel) {
    const FileOverride raise(heldHere(root));
    Parent parent;
    if (!openParent(root, rel, parent)) return false;
    struct stat st {};
    if (::fstatat(parent.folder.get(), parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISDIR(st.st_mode)) {
        return false;
    }
    return ::unlinkat(parent.folder.get(), parent.leaf.c_str(), 0) == 0;
}

bool Beneath::removeFolder(const std::string& root, const std::string& rel) {
    const FileOverride raise(heldHere(root));
    Parent parent;
    if (!openParent(root, rel, parent)) return false;
    return ::unlinkat(parent.folder.get(), parent.leaf.c_str(), AT_REMOVEDIR) == 0;
}

bool Beneath::rename(const std::string& root, const std::string& from, const std::string& to,
                     std::string& reason) {
    const FileOverride raise(heldHere(root));
    Parent source, target;
    if (!openParent(root, from, source) || !openParent(root, to, target) ||
        ::renameat(source.folder.get(), source.leaf.c_str(), target.folder.get(),
                   target.leaf.c_str()) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

std::vector<Beneath::Entry> Beneath::list(const std::string& root, const std::string& rel) {
    const FileOverride raise(heldHere(root));
    std::vector<std::string> pieces;
    Fd rootFd = openRoot(root);
    Fd folder;
    if (split(rel, pieces) && rootFd.ok()) folder = Fd(openFolder(rootFd.get(), pieces, pieces.size()));
    // An O_PATH descriptor cannot be read: open the folder itself through it.
    Fd readable(folder.ok() ? ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    DIR* dir = readable.ok() ? ::fdopendir(readable.get()) : nullptr;
    if (!dir) {
        GONDAL_THROW(FileSystemException,
                     "Can't list folder " + joined(root, rel) + ": " + std::strerror(errno));
    }
    readable.release();  // the DIR owns it now
    std::vector<Entry> entries;
    while (dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        Kind kind = Kind::OTHER;
        switch (item->d_type) {
            case DT_REG: kind = Kind::REGULAR; break;
            case DT_DIR: kind = Kind::DIRECTORY; break;
            case DT_LNK: kind = Kind::LINK; break;
            case DT_UNKNOWN: {
                struct stat st {};
                kind = ::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                           ? kindOfMode(st.st_mode)
                           : Kind::MISSING;
                break;
            }
            default: break;
        }
        if (kind != Kind::MISSING) entries.push_back({name, kind});
    }
    ::closedir(dir);
    return entries;
}

Beneath::Folder::Folder(const std::string& root, const std::string& rel, bool create)
    : path_(rel.empty() ? root : joined(root, rel)), privileged_(heldHere(root)) {
    const FileOverride raise(privileged_);
    std::vector<std::string> pieces;
    if (!split(rel, pieces)) return;
    // Mostly the folder is there already: it is made only when it cannot be opened.
    fd_ = openReadable(root, pieces);
    if (fd_ < 0 && create && makeFolders(root, rel)) fd_ = openReadable(root, pieces);
}

Beneath::Folder::~Folder() {
    if (fd_ >= 0) ::close(fd_);
}

Beneath::Folder::Folder(Folder&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), privileged_(other.privileged_) {
    other.fd_ = -1;
}

Beneath::Folder& Beneath::Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        privileged_ = other.privileged_;
        other.fd_ = -1;
    }
    return *this;
}

int Beneath::Folder::openFile(const std::string& name, Mode mode) const {
    const FileOverride raise(privileged_);
    if (fd_ < 0) refuse(path_, name, "the folder is not open");
    if (!isName(name)) refuse(path_, name, "not a file name");
    return openLeaf(fd_, name.c_str(), mode, path_, name);
}

Beneath::Kind Beneath::Folder::kindOf(const std::string& name, std::uint64_t* size) const {
    const FileOverride raise(privileged_);
    struct stat st {};
    if (fd_ < 0 || !isName(name) || ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Kind::MISSING;
    if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
    return kindOfMode(st.st_mode);
}

bool Beneath::Folder::removeFile(const std::string& name) const {
    const FileOverride raise(privileged_);
    if (fd_ < 0 || !isName(name)) return false;
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
        return false;
    return ::unlinkat(fd_, name.c_str(), 0) == 0;
}

bool Beneath::Folder::rename(const std::string& from, const std::string& to,
                             std::string& reason) const {
    const FileOverride raise(privileged_);
    if (fd_ < 0 || !isName(from) || !isName(to)) {
        reason = std::strerror(fd_ < 0 ? EBADF : EINVAL);
        return false;
    }
    if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

int Beneath::Folder::openUnnamed() const {
    const FileOverride raise(privileged_);
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    return ::openat(fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
}

bool Beneath::noUnnamedFiles(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

bool Beneath::Folder::link(int fd, const std::string& name) const {
    const FileOverride raise(privileged_);
    if (fd_ < 0 || fd < 0 || !isName(name)) {
        errno = fd_ < 0 || fd < 0 ? EBADF : EINVAL;
        return false;
    }
    if (::linkat(fd, "", fd_, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != EPERM && errno != ENOENT) return false;
    // Kernels that keep the empty path to privileged callers still link through /proc.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool Beneath::Folder::sync() const { return fd_ >= 0 && (::fsync(fd_) == 0 || errno == EINVAL); }

Beneath::HeldRoot::HeldRoot(const std::string& root) : root_(root), previous_(heldRoot) {
    fd_ = openRootEntry(root);
    struct stat st {};
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISDIR(st.st_mode))) refuse();
    heldRoot = this;
}

Beneath::HeldRoot::~HeldRoot() {
    if (heldRoot == this) heldRoot = previous_;
    if (fd_ >= 0) ::close(fd_);
}

bool Beneath::HeldRoot::identity(std::uint64_t& device, std::uint64_t& inode) const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
    device = static_cast<std::uint64_t>(st.st_dev);
    inode = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

void Beneath::HeldRoot::refuse() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Beneath::holds(const std::string& root) { return heldHere(root); }

bool Beneath::rootIdentity(const std::string& root, std::uint64_t& device, std::uint64_t& inode) {
    const Fd owned(openRootEntry(root));
    struct stat st {};
    if (!owned.ok() || ::fstat(owned.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    device = static_cast<std::uint64_t>(st.st_dev);
    inode = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

Beneath::RootAccess::RootAccess(const std::string& root)
    : raise_(heldHere(root)), fd_(openRoot(root).release()) {}

Beneath::RootAccess::~RootAccess() {
    if (fd_ >= 0) ::close(fd_);
}

std::string Beneath::resolvedFolder(const std::string& folder) {
    char resolved[PATH_MAX];
    if (folder.empty() || ::realpath(folder.c_str(), resolved) == nullptr) return std::string();
    struct stat st {};
    if (::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
    return resolved;
}

}  // namespace Gondal
