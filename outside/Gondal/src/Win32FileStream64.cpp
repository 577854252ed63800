/*
 * Implements a byte stream over one POSIX file descriptor, kept in fd_, with the file's path kept
 * in path_ for error messages. An opening method has to succeed first: each refuses a stream that
 * already holds a descriptor, and the calls that read, write, seek or sync throw when there is
 * none. Reads, writes, copies and seeks share the descriptor's single file position, so their
 * order matters. Failed system calls mostly surface as FileSystemException with the errno text
 * added.
 */
#include "Gondal/Win32FileStream64.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Gondal/Beneath.h"
#include "Gondal/Card.h"
#include "Gondal/Exception.h"

namespace Gondal {

Stream::~Stream() = default;

namespace {

// Reads errno, so it must run before another system call can overwrite the value.
std::string reason() { return std::strerror(errno); }

// fopen-style mode text to open(2) flags; -1 for a mode we do not know.
int flagsOf(const std::string& mode) {
    // "b" and "t" are dropped because POSIX files have no separate text mode, and "x" is noted
    // apart, so "wbx" and "wxb" both reduce to "w" with exclusive set.
    std::string m;
    bool exclusive = false;
    for (char c : mode) {
        if (c == 'x') exclusive = true;
        else if (c != 'b' && c != 't') m += c;
    }
    int flags = -1;
    if (m == "r") flags = O_RDONLY;
    else if (m == "w") flags = O_WRONLY | O_CREAT | O_TRUNC;
    else if (m == "a") flags = O_WRONLY | O_CREAT | O_APPEND;
    else if (m == "r+") flags = O_RDWR;
    else if (m == "w+") flags = O_RDWR | O_CREAT | O_TRUNC;
    else if (m == "a+") flags = O_RDWR | O_CREAT | O_APPEND;
    if (flags < 0) return -1;
    // "x" (C11): create only, never through an existing file or link.
    if (exclusive) {
        // "x" needs a mode that creates, so "rx" and "r+x" are rejected while "wx" and "ax" go on.
        if (!(flags & O_CREAT)) return -1;
        // O_EXCL guarantees a new, empty file, which leaves O_TRUNC nothing to do. "wx" ends as
        // O_WRONLY, O_CREAT, O_EXCL and O_NOFOLLOW.
        flags = (flags & ~O_TRUNC) | O_EXCL | O_NOFOLLOW;
    }
    // O_CLOEXEC keeps the descriptor from being inherited by a program started through exec.
    return flags | O_CLOEXEC;
}

}  // namespace

Win32FileStream64::~Win32FileStream64() {
    // The result is dropped here, so a caller that must learn of a failed close has to call
    // close() itself.
    if (fd_ >= 0) ::close(fd_);
}

// Takes the caller's __func__ so that the exception names the method that was called on a closed
// stream, not this helper.
void Win32FileStream64::requireOpen(const char* function) const {
    if (fd_ < 0) throw StreamNotReadyException("File stream is not open", __FILE__, function, __LINE__);
}

void Win32FileStream64::open(const std::string& path, const std::string& mode) {
    if (fd_ >= 0) GONDAL_THROW(StreamAlreadyOpenException, "File stream is already open: " + path_);
    int flags = flagsOf(mode);
    if (flags < 0) GONDAL_THROW(FileSystemException, "Unknown open mode \"" + mode + "\" for " + path);
    // The process umask narrows 0666, and the permissions matter only when the call creates the
    // file.
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) GONDAL_THROW(FileSystemException, "Can't open file " + path + ": " + reason());
    // A read-only open of a directory succeeds, so the type is checked afterwards, on the
    // descriptor, which examines the very file that was opened.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        GONDAL_THROW(FileSystemException, "Can't open file " + path + ": it is a directory");
    }
    // The members change only after every check has passed, so a failed open leaves the stream
    // closed and ready for another try.
    fd_ = fd;
    path_ = path;
}

void Win32FileStream64::openBeneath(const std::string& root, const std::string& rel,
                                    const std::string& mode) {
    if (fd_ >= 0) GONDAL_THROW(StreamAlreadyOpenException, "File stream is already open: " + path_);
    // The mode is translated before any file is touched, so an unknown one throws without creating
    // anything.
    const Beneath::Mode how = modeOf(mode, rel);
    fd_ = Beneath::openFile(root, rel, how);
    // Avoids a doubled slash: roots "/a" and "/a/" both give "/a/b" for rel "b".
    path_ = (!root.empty() && root.back() == '/') ? root + rel : root + "/" + rel;
}

void Win32FileStream64::openOn(const Card& card, const std::string& rel, const std::string& mode) {
    if (fd_ >= 0) GONDAL_THROW(StreamAlreadyOpenException, "File stream is already open: " + path_);
    const Beneath::Mode how = modeOf(mode, rel);
    fd_ = card.openFile(rel, how);
    const std::string& root = card.root();
    path_ = (!root.empty() && root.back() == '/') ? root + rel : root + "/" + rel;
}

void Win32FileStream64::openIn(const Beneath::Folder& folder, const std::string& name,
                               const std::string& mode, Beneath::Status* opened) {
    if (fd_ >= 0) GONDAL_THROW(StreamAlreadyOpenException, "File stream is already open: " + path_);
    const Beneath::Mode how = modeOf(mode, name);
    fd_ = folder.openFile(name, how, opened);
    path_ = folder.path() + "/" + name;
}

// Returns false, not an exception, when the folder yields no unnamed file. fd_ is then still
// negative, so the caller can open the stream another way. The label only fills path_ for
// messages; nameIn can give the file a name later.
bool Win32FileStream64::openUnnamedIn(const Beneath::Folder& folder, const std::string& label) {
    if (fd_ >= 0) GONDAL_THROW(StreamAlreadyOpenException, "File stream is already open: " + path_);
    fd_ = folder.openUnnamed();
    if (fd_ < 0) return false;
    path_ = folder.path() + "/" + label;
    return true;
}

// The stream stays open on the same descriptor, and path_ keeps its earlier text, so later
// messages still show that.
bool Win32FileStream64::nameIn(const Beneath::Folder& folder, const std::string& name) {
    requireOpen(__func__);
    return folder.link(fd_, name);
}

// Matches the text exactly, unlike flagsOf: "rb" works in open() but throws here.
Beneath::Mode Win32FileStream64::modeOf(const std::string& mode, const std::string& name) {
    if (mode == "r") return Beneath::Mode::READ;
    if (mode == "r+") return Beneath::Mode::READ_WRITE;
    if (mode == "wx") return Beneath::Mode::CREATE;
    GONDAL_THROW(FileSystemException, "Unknown open mode \"" + mode + "\" for " + name);
}

void Win32FileStream64::close() {
    requireOpen(__func__);
    // fd_ is cleared before the system call, so even a failing close leaves the stream closed and
    // the destructor can't close a reused descriptor number. Linux has already released the
    // descriptor when it reports EINTR, hence neither a retry nor an error.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR)
        GONDAL_THROW(FileSystemException, "Can't close file " + path_ + ": " + reason());
}

// Loops because one read may return fewer bytes than asked. With 10 bytes left and count 16, the
// first pass adds 10, the next gets 0 and the result is 10, so a short result means end of file.
std::size_t Win32FileStream64::read(std::size_t count, void* buffer) {
    requireOpen(__func__);
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd_, out + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            GONDAL_THROW(FileSystemException, "Can't read file " + path_ + ": " + reason());
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Returns count or throws; by the time it throws, part of the data may already be in the file.
std::size_t Win32FileStream64::write(std::size_t count, const void* buffer) {
    requireOpen(__func__);
    const auto* in = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(fd_, in + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            GONDAL_THROW(FileSystemException, "Can't write file " + path_ + ": " + reason());
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Copies inside the kernel; the null offsets make it use and advance both streams' current
// positions. A false return means that nothing was copied, so the caller can fall back to read and
// write from the same positions. True with copied below count means that the source ended early.
bool Win32FileStream64::copyFrom(Win32FileStream64& source, std::size_t count,
                                 std::size_t& copied) {
    requireOpen(__func__);
    source.requireOpen(__func__);
    copied = 0;
    while (copied < count) {
        const ssize_t n = ::copy_file_range(source.fd_, nullptr, fd_, nullptr, count - copied, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                                     errno == EOPNOTSUPP;
            // Once bytes have moved, the same errors throw instead, since false would wrongly tell
            // the caller that both positions are unchanged.
            if (copied == 0 && unsupported) return false;
            GONDAL_THROW(FileSystemException,
                         "Can't copy " + source.path_ + " into file " + path_ + ": " + reason());
        }
        if (n == 0) break;  // the end of the source
        copied += static_cast<std::size_t>(n);
    }
    return true;
}

void Win32FileStream64::dropCachedPages() {
    if (fd_ < 0) return;
    // Dirty pages are not dropped: write them out first. Writing them is enough here (no
    // journal commit, no flush of the disk's cache as fdatasync would ask for): the pages
    // only have to be clean to go.
    ::sync_file_range(fd_, 0, 0,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                          SYNC_FILE_RANGE_WAIT_AFTER);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
}

std::uint64_t Win32FileStream64::seek(std::int64_t offset, SeekOrigin origin) {
    requireOpen(__func__);
    // An origin other than current or end counts from the start of the file.
    int whence = origin == SEEK_FROM_CURRENT ? SEEK_CUR : origin == SEEK_FROM_END ? SEEK_END : SEEK_SET;
    off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (pos < 0) GONDAL_THROW(FileSystemException, "Can't seek in file " + path_ + ": " + reason());
    return static_cast<std::uint64_t>(pos);
}

std::uint64_t Win32FileStream64::tell() const {
    requireOpen(__func__);
    // Moving by zero from the current position reports it without changing it.
    off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (pos < 0) GONDAL_THROW(FileSystemException, "Can't tell the position in file " + path_ + ": " + reason());
    return static_cast<std::uint64_t>(pos);
}

std::uint64_t Win32FileStream64::getSize() const {
    requireOpen(__func__);
    // Asking fstat leaves the file position alone, which a seek to the end would not.
    struct stat st {};
    if (::fstat(fd_, &st) != 0) GONDAL_THROW(FileSystemException, "Can't get the size of file " + path_ + ": " + reason());
    return static_cast<std::uint64_t>(st.st_size);
}

void Win32FileStream64::flush() {
    requireOpen(__func__);
    // EINVAL and EROFS say that this descriptor can't be synced at all, which is accepted as
    // success; other errors, such as EIO, throw.
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS)
        GONDAL_THROW(FileSystemException, "Can't flush file " + path_ + ": " + reason());
}

// Unlike flush, fdatasync may leave out metadata that isn't needed to read the data back, such as
// timestamps.
void Win32FileStream64::flushData() {
    requireOpen(__func__);
    if (::fdatasync(fd_) != 0 && errno != EINVAL && errno != EROFS)
        GONDAL_THROW(FileSystemException, "Can't flush file " + path_ + ": " + reason());
}

}  // namespace Gondal
