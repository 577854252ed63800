/*
 * Works on files and folders named by a relative path beneath a root folder, without leaving that
 * root or following a link below it. Calls that take a root path open the root for one call and
 * pass its descriptor to their "At" twin. The twin splits the path, opens the parent folder and
 * acts on the last piece relative to that folder's descriptor. A Folder instead keeps one folder
 * open and takes plain names in it, so no path is walked again. Opening a file and listing throw
 * on failure; the remaining calls report it in what they return.
 */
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
    // Takes the descriptor over and leaves other at -1, so that just one of the two objects closes
    // it.
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            // The walks below rely on this close: assigning the next folder to the current one
            // lets the folder before it go.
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
    // Both "" and "." give true with no pieces, which stands for the root itself; "a//b/." gives a
    // and b. On false, pieces may already hold what came before the "..", so a caller must test
    // the result before using them.
    if (!rel.empty() && rel.front() == '/') return false;
    std::string::size_type start = 0;
    // With a trailing slash, start equals the size once; substr then gives an empty piece, which
    // is dropped.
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
    // A duplicate, not rootFd itself, because the caller closes what it gets.
    if (count == 0) return ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    if (!noOpenat2.load()) {
        std::string joined;
        for (std::size_t i = 0; i < count; ++i) joined += (i ? "/" : "") + pieces[i];
        struct open_how how {};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        // The kernel resolves the whole path in one call and fails on a link in any piece, the
        // last one included.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd = ::syscall(SYS_openat2, rootFd, joined.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // Any other error is the answer for this path. These two may mean that the call itself is
        // not to be had, so the flag sends later calls of the process straight to the walk below.
        if (errno != ENOSYS && errno != EPERM) return -1;
        noOpenat2.store(true);
    }
    Fd current(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    for (std::size_t i = 0; i < count && current.ok(); ++i) {
        // Each piece is looked up in the folder opened just before, so renaming a folder already
        // passed cannot redirect the walk. A failed open turns current into -1, which ends the
        // loop and is returned.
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

// root looked up by its path as a trusted host folder, as an O_PATH descriptor.
Fd openRoot(const std::string& root) {
    // Links in the root's own path are followed here; they are refused from the root downwards.
    return Fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The folder made of pieces beneath root, opened for reading (an O_PATH descriptor can
// neither be synced nor read); -1 when it cannot be reached.
int openReadable(int rootFd, const std::vector<std::string>& pieces) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (rootFd < 0) return -1;
    if (pieces.empty()) return ::openat(rootFd, ".", flags);
    Fd folder(openFolder(rootFd, pieces, pieces.size()));
    // Opening "." through the descriptor gives a readable one for the very same folder, without
    // looking its name up a second time.
    return folder.ok() ? ::openat(folder.get(), ".", flags) : -1;
}

// The parent folder of rel's last piece beneath root, and that piece.
struct Parent {
    Fd folder;
    std::string leaf;
};

bool openParent(int rootFd, const std::string& rel, Parent& parent) {
    std::vector<std::string> pieces;
    if (!split(rel, pieces)) {
        // The reasons set here by hand matter because callers build their message from errno.
        errno = EXDEV;
        return false;
    }
    if (pieces.empty()) {
        errno = EINVAL;
        return false;
    }
    if (rootFd < 0) {
        errno = EBADF;
        return false;
    }
    // For "a/b/c" this opens a/b and leaves c as the leaf; for "c" the count is 0 and the folder
    // is a duplicate of the root. The leaf is not looked at, so it may be missing or a link, and
    // the caller has to deal with that.
    parent.folder = Fd(openFolder(rootFd, pieces, pieces.size() - 1));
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
    // Root "/" with "a" gives "/a" and not "//a"; root "/x" gives "/x/a".
    if (!root.empty() && root.back() == '/') return root + rel;
    return root + "/" + rel;
}

[[noreturn]] void refuse(const std::string& root, const std::string& rel, const std::string& why) {
    // Ends the call by throwing, so callers need no return after it. They pass strerror(errno) as
    // an argument, which reads errno before the message is put together.
    GONDAL_THROW(FileSystemException, "Can't open file " + joined(root, rel) + ": " + why);
}

}  // namespace

namespace {

Beneath::Status statusOfStat(const struct stat& st) {
    Beneath::Status status;
    status.kind = kindOfMode(st.st_mode);
    // Device and inode together tell whether two names lead to the same file; neither number is
    // enough alone.
    status.device = static_cast<std::uint64_t>(st.st_dev);
    status.inode = static_cast<std::uint64_t>(st.st_ino);
    status.size = static_cast<std::uint64_t>(st.st_size);
    return status;
}

// The file leaf in the folder at opened as openFile says; root and rel name it in messages.
// With opened (READ and READ_WRITE), what was opened.
int openLeaf(int at, const char* leaf, Beneath::Mode mode, const std::string& root,
             const std::string& rel, Beneath::Status* opened = nullptr) {
    if (mode == Beneath::Mode::CREATE) {
        // Exclusive: nothing of that name, not even a dangling link, is written through.
        Fd fd(::openat(at, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd.ok()) refuse(root, rel, std::strerror(errno));
        // No fstat is made for a new file: the three numbers are 0 and do not identify it.
        if (opened != nullptr) *opened = Beneath::Status{Beneath::Kind::REGULAR, 0, 0, 0};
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
        // ELOOP is what O_NOFOLLOW gives when a link took the place of the name after the look
        // above.
        refuse(root, rel, errno == ELOOP ? "a symbolic link is not followed" : std::strerror(errno));
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) refuse(root, rel, "not a regular file");
    // Taken from the descriptor and not from the earlier look by name, so it describes the file
    // that the caller will really use.
    if (opened != nullptr) *opened = statusOfStat(st);
    return fd.release();
}

// A plain name in a folder: no separator, not "." or "..".
bool isName(const std::string& name) {
    // Folder's methods hand the name straight to the system, so this test is what keeps them
    // inside their one folder.
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

int Beneath::openFile(const std::string& root, const std::string& rel, Mode mode) {
    // The root's descriptor must outlive the call below, and is closed on return. A root that
    // cannot be opened gives -1, which the At functions test for themselves.
    const Fd rootFd = openRoot(root);
    return openFileAt(rootFd.get(), root, rel, mode);
}

Beneath::Kind Beneath::kindOf(const std::string& root, const std::string& rel) {
    const Fd rootFd = openRoot(root);
    return kindAt(rootFd.get(), rel, nullptr);
}

bool Beneath::makeFolders(const std::string& root, const std::string& rel) {
    const Fd rootFd = openRoot(root);
    return makeFoldersAt(rootFd.get(), rel);
}

bool Beneath::removeFile(const std::string& root, const std::string& rel) {
    const Fd rootFd = openRoot(root);
    return removeFileAt(rootFd.get(), rel);
}

bool Beneath::removeFolder(const std::string& root, const std::string& rel) {
    const Fd rootFd = openRoot(root);
    return removeFolderAt(rootFd.get(), rel);
}

bool Beneath::rename(const std::string& root, const std::string& from, const std::string& to,
                     std::string& reason) {
    const Fd rootFd = openRoot(root);
    return renameAt(rootFd.get(), from, to, reason);
}

std::vector<Beneath::Entry> Beneath::list(const std::string& root, const std::string& rel) {
    const Fd rootFd = openRoot(root);
    return listAt(rootFd.get(), root, rel);
}

int Beneath::openFileAt(int rootFd, const std::string& root, const std::string& rel, Mode mode) {
    Parent parent;
    if (!openParent(rootFd, rel, parent)) refuse(root, rel, std::strerror(errno));
    return openLeaf(parent.folder.get(), parent.leaf.c_str(), mode, root, rel);
}

Beneath::Kind Beneath::kindAt(int rootFd, const std::string& rel, std::uint64_t* size) {
    std::vector<std::string> pieces;
    // An absolute path, a ".." or an unopened root is answered like a name that is not there.
    if (rootFd < 0 || !split(rel, pieces)) return Kind::MISSING;
    struct stat st {};
    // The root itself has no parent beneath it, and openParent would refuse it, so its own
    // descriptor is asked.
    if (pieces.empty()) {
        if (::fstat(rootFd, &st) != 0) return Kind::MISSING;
    } else {
        Parent parent;
        if (!openParent(rootFd, rel, parent) ||
            ::fstatat(parent.folder.get(), parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return Kind::MISSING;
    }
    // Written on success alone; with MISSING the caller's value stays as it was.
    if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
    return kindOfMode(st.st_mode);
}

bool Beneath::makeFoldersAt(int rootFd, const std::string& rel, bool* madeLast) {
    if (madeLast != nullptr) *madeLast = false;
    std::vector<std::string> pieces;
    if (rootFd < 0 || !split(rel, pieces)) return false;
    // Works on a duplicate, since current is closed at each step and rootFd belongs to the caller.
    Fd current(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    for (const std::string& piece : pieces) {
        if (!current.ok()) return false;
        const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        Fd next(::openat(current.get(), piece.c_str(), flags));
        bool made = false;
        // Only a missing piece is made. A link or a file in its place fails with another error,
        // leaves next at -1 and so ends in false.
        if (!next.ok() && errno == ENOENT) {
            made = ::mkdirat(current.get(), piece.c_str(), 0777) == 0;
            // EEXIST means that someone else made the name in the meantime. The open after it
            // decides whether it is a folder, and made stays false because this call did not make
            // it.
            if (!made && errno != EEXIST) return false;
            next = Fd(::openat(current.get(), piece.c_str(), flags));
        }
        // Overwritten for each piece, so the last one counts: for "a/b" with a present and b new,
        // it ends as true. When a later piece fails it may still tell of an earlier one, so it has
        // meaning only together with a true result.
        if (madeLast != nullptr) *madeLast = made;
        if (next.ok() && !isFolder(next.get())) return false;
        current = std::move(next);
    }
    return current.ok();
}

bool Beneath::removeFileAt(int rootFd, const std::string& rel) {
    Parent parent;
    if (!openParent(rootFd, rel, parent)) return false;
    struct stat st {};
    // The look does not follow a link, and neither does the unlink: a link is removed itself and
    // its target stays.
    if (::fstatat(parent.folder.get(), parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISDIR(st.st_mode)) {
        return false;
    }
    return ::unlinkat(parent.folder.get(), parent.leaf.c_str(), 0) == 0;
}

bool Beneath::removeFolderAt(int rootFd, const std::string& rel) {
    Parent parent;
    if (!openParent(rootFd, rel, parent)) return false;
    // AT_REMOVEDIR takes an empty folder only; a file, a link or a folder with content gives
    // false.
    return ::unlinkat(parent.folder.get(), parent.leaf.c_str(), AT_REMOVEDIR) == 0;
}

bool Beneath::renameAt(int rootFd, const std::string& from, const std::string& to,
                       std::string& reason) {
    Parent source, target;
    // The steps stop at the first failure, so errno below is that of the step that failed. A file
    // already named to is replaced in one step, as rename does.
    if (!openParent(rootFd, from, source) || !openParent(rootFd, to, target) ||
        ::renameat(source.folder.get(), source.leaf.c_str(), target.folder.get(),
                   target.leaf.c_str()) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

std::vector<Beneath::Entry> Beneath::listAt(int rootFd, const std::string& root,
                                            const std::string& rel) {
    std::vector<std::string> pieces;
    Fd folder;
    // For a path that split refuses, folder stays at -1 and the call ends in the throw below.
    if (split(rel, pieces) && rootFd >= 0) folder = Fd(openFolder(rootFd, pieces, pieces.size()));
    // An O_PATH descriptor cannot be read: open the folder itself through it.
    Fd readable(folder.ok() ? ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    // fdopendir takes the descriptor over only when it succeeds. Until then readable still owns it
    // and closes it when the throw leaves the function.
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
        // Devices, sockets and FIFOs keep this kind through the default case.
        Kind kind = Kind::OTHER;
        switch (item->d_type) {
            case DT_REG: kind = Kind::REGULAR; break;
            case DT_DIR: kind = Kind::DIRECTORY; break;
            case DT_LNK: kind = Kind::LINK; break;
            // Some file systems do not tell the type in the entry, so the name is asked. MISSING
            // here marks one that cannot be looked up, for instance because it was removed since,
            // and it is left out of the answer.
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

// The temporary root descriptor lives until the delegated constructor has finished, which is as
// long as it is needed. The folder opened from it has a descriptor of its own.
Beneath::Folder::Folder(const std::string& root, const std::string& rel, bool create)
    : Folder(openRoot(root).get(), root, rel, create, false) {}

Beneath::Folder::Folder(int rootFd, const std::string& root, const std::string& rel,
                        bool create, bool privileged)
    : path_(rel.empty() ? root : joined(root, rel)), privileged_(privileged) {
    // Declared first, so that it covers both the opening and the making of folders below.
    const FileOverride raise(privileged_);
    std::vector<std::string> pieces;
    // A failure here does not throw: the object is left without a folder, and the methods test fd_
    // before they use it.
    if (!split(rel, pieces)) return;
    // Mostly the folder is there already: it is made only when it cannot be opened.
    fd_ = openReadable(rootFd, pieces);
    if (fd_ < 0 && create && makeFoldersAt(rootFd, rel, &made_)) fd_ = openReadable(rootFd, pieces);
    // makeFoldersAt may have made one piece and failed at a later one, leaving made_ true; without
    // an open folder it must not say so.
    if (fd_ < 0) made_ = false;
}

Beneath::Folder::~Folder() {
    if (fd_ >= 0) ::close(fd_);
}

Beneath::Folder::Folder(Folder&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), privileged_(other.privileged_),
      made_(other.made_) {
    // Without this both objects would close the same number, which might by then belong to another
    // file.
    other.fd_ = -1;
}

Beneath::Folder& Beneath::Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        privileged_ = other.privileged_;
        made_ = other.made_;
        other.fd_ = -1;
    }
    return *this;
}

int Beneath::Folder::openFile(const std::string& name, Mode mode, Status* opened) const {
    const FileOverride raise(privileged_);
    // The kernel would read a negative descriptor as an invalid one or, for AT_FDCWD, as the
    // working folder, so it is stopped here with a message of its own.
    if (fd_ < 0) refuse(path_, name, "the folder is not open");
    if (!isName(name)) refuse(path_, name, "not a file name");
    return openLeaf(fd_, name.c_str(), mode, path_, name, opened);
}

Beneath::Kind Beneath::Folder::kindOf(const std::string& name, std::uint64_t* size) const {
    const Status status = statusOf(name);
    // Leaves size alone when nothing was found, as kindAt does. The override is taken inside
    // statusOf.
    if (size != nullptr && status.kind != Kind::MISSING) *size = status.size;
    return status.kind;
}

Beneath::Status Beneath::Folder::statusOf(const std::string& name) const {
    const FileOverride raise(privileged_);
    struct stat st {};
    // Any failure gives the default Status, not just a missing name; a link is described itself
    // and not its target.
    if (fd_ < 0 || !isName(name) || ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Status{};
    return statusOfStat(st);
}

bool Beneath::Folder::removeFile(const std::string& name) const {
    const FileOverride raise(privileged_);
    if (fd_ < 0 || !isName(name)) return false;
    struct stat st {};
    // Follows the same rule as removeFileAt: a link goes itself, a folder is refused.
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
        return false;
    return ::unlinkat(fd_, name.c_str(), 0) == 0;
}

bool Beneath::Folder::rename(const std::string& from, const std::string& to,
                             std::string& reason) const {
    const FileOverride raise(privileged_);
    if (fd_ < 0 || !isName(from) || !isName(to)) {
        // Tells an unopened folder from a bad name, as no system call has set errno yet.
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
    // The file has no name until link() gives it one, and vanishes if its last descriptor is
    // closed before that. O_EXCL must stay out of the flags: with O_TMPFILE it would forbid the
    // later link.
    return ::openat(fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
}

bool Beneath::noUnnamedFiles(int error) {
    // Tells "unnamed files cannot be had here" from a failure such as a full device, for which
    // this is false. EISDIR comes from kernels that do not know O_TMPFILE and see a folder opened
    // for writing.
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

namespace {
// The kernel names an unnamed file through its descriptor (AT_EMPTY_PATH) only for a caller
// with the very rights the file was opened with (a write holds the override from its first
// copy to its last name for that), or one that may read any file; else through /proc. The
// way that worked last is tried first.
std::atomic<bool> linkThroughProc{false};
}  // namespace

bool Beneath::Folder::link(int fd, const std::string& name) const {
    const FileOverride raise(privileged_);
    if (fd_ < 0 || fd < 0 || !isName(name)) {
        errno = fd_ < 0 || fd < 0 ? EBADF : EINVAL;
        return false;
    }
    // This entry is a link to the open file, which is why the call through it needs
    // AT_SYMLINK_FOLLOW.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const auto linked = [&](bool throughProc) {
        return throughProc ? ::linkat(AT_FDCWD, self.c_str(), fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0
                           : ::linkat(fd, "", fd_, name.c_str(), AT_EMPTY_PATH) == 0;
    };
    // Relaxed order is enough, as the flag is just a hint: a stale value costs one failed attempt.
    const bool first = linkThroughProc.load(std::memory_order_relaxed);
    if (linked(first)) return true;
    // Other errors, such as EEXIST for a name already taken, would be the same the other way. An
    // existing file is never replaced by linkat.
    if (errno != EPERM && errno != ENOENT) return false;
    // If both ways fail, errno is that of the second. If the direct way fails and /proc works, the
    // flag becomes true and the next call starts with /proc.
    if (!linked(!first)) return false;
    linkThroughProc.store(!first, std::memory_order_relaxed);
    return true;
}

// EINVAL counts as done, since some file systems cannot sync a folder at all.
bool Beneath::Folder::sync() const { return fd_ >= 0 && (::fsync(fd_) == 0 || errno == EINVAL); }

std::string Beneath::resolvedFolder(const std::string& folder) {
    char resolved[PATH_MAX];
    // Unlike the calls above, this one follows links, and gives the absolute path they lead to.
    // The empty string stands for any failure, including a path that leads to something other than
    // a folder.
    if (folder.empty() || ::realpath(folder.c_str(), resolved) == nullptr) return std::string();
    struct stat st {};
    if (::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
    return resolved;
}

}  // namespace Gondal
