/*
 * Walks a card's folder tree and gives its regular files with their sizes, without following
 * symbolic links below the root. The listing and the identity lookup both open folders through one
 * routine, relative to a root descriptor obtained from RootAccess. The walk keeps a stack of
 * relative paths instead of recursing. When the kernel's single-call lookup turns out to be
 * unavailable, that is remembered for the whole process and paths are opened piece by piece.
 */
#include "Common/KordoPluginCardListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "Gondal/Beneath.h"

namespace KordoPlugin {

namespace {

using FileSize = Gondal::Win32FileSystem::FileSize;

// O_NOFOLLOW covers only the last component of a path, so the piecewise walk has to open each
// component on its own.
constexpr int READ_FOLDER = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Kernels before 5.6 (or a sandbox that refuses the call) have no openat2.
std::atomic<bool> noOpenat2{false};

}  // namespace

// Returns a new descriptor that the caller must close, or a negative value; an empty rel reopens
// the root itself.
int openCardFolder(int rootFd, const std::string& rel) {
    if (rel.empty()) return ::openat(rootFd, ".", READ_FOLDER);
    if (!noOpenat2.load()) {
        struct open_how how {};
        how.flags = READ_FOLDER;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how);
        // Other errors, such as a missing folder or a link in the path, are the final answer; only
        // ENOSYS and EPERM lead to the fallback.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
        noOpenat2.store(true);
    }
    // Piece by piece, each refused when it is a link.
    int current = ::openat(rootFd, ".", READ_FOLDER);
    // For "a/b" the first round opens "a" and moves start to 2, the second opens "b" from there
    // and moves start to 4, which ends the loop. The parent is closed in each round, and a failed
    // open leaves -1 to be returned.
    for (std::string::size_type start = 0; current >= 0 && start < rel.size();) {
        std::string::size_type end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        const int next = ::openat(current, rel.substr(start, end - start).c_str(), READ_FOLDER);
        ::close(current);
        current = next;
        start = end + 1;
    }
    return current;
}

// When the root or the folder cannot be opened, identity is left as it was, so use it only after a
// true result.
bool folderIdentity(const std::string& root, const std::string& rel, FolderIdentity& identity) {
    const Gondal::Beneath::RootAccess at(root);
    if (at.fd() < 0) return false;
    const int fd = openCardFolder(at.fd(), rel);
    if (fd < 0) return false;
    struct stat st {};
    const bool found = ::fstat(fd, &st) == 0;
    ::close(fd);
    identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return found;
}

namespace {

// Adds the regular files of the open folder dir (at rel below root, named prefix in the
// answer) to files and the paths of its sub-folders to folders.
void listFolder(DIR* dir, const std::string& rel, const std::string& prefix,
                std::vector<FileSize>& files, std::vector<std::string>& folders) {
    while (dirent* item = ::readdir(dir)) {
        const char* name = item->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        bool folder = item->d_type == DT_DIR;
        if (!folder) {
            // Some file systems report DT_UNKNOWN for every entry; the fstatat call below then
            // decides between file and folder.
            if (item->d_type != DT_REG && item->d_type != DT_UNKNOWN) continue;
            struct stat st {};
            if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISREG(st.st_mode)) {
                files.push_back({prefix + name, static_cast<std::uint64_t>(st.st_size)});
            }
            folder = S_ISDIR(st.st_mode);
        }
        if (folder) folders.push_back(rel.empty() ? std::string(name) : rel + "/" + name);
    }
}

}  // namespace

// An unreadable root gives the same empty list as an empty card, and a folder that cannot be
// opened is skipped without notice.
std::vector<FileSize> listCardFileSizes(const std::string& root) {
    std::vector<FileSize> files;
    const Gondal::Beneath::RootAccess at(root);
    const int rootFd = at.fd();
    if (rootFd < 0) return files;
    const std::string base = !root.empty() && root.back() == '/' ? root : root + "/";
    std::vector<std::string> pending{std::string()};  // the next folder to list is the last
    std::vector<std::string> folders;
    while (!pending.empty()) {
        const std::string rel = std::move(pending.back());
        pending.pop_back();
        const int fd = openCardFolder(rootFd, rel);
        // On success the stream owns fd and closedir closes it; on failure fd is still ours to
        // close.
        DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (dir == nullptr) {
            if (fd >= 0) ::close(fd);
            continue;
        }
        folders.clear();
        listFolder(dir, rel, rel.empty() ? base : base + rel + "/", files, folders);
        ::closedir(dir);
        // The first sub-folder comes next, then its own sub-folders, as a recursion would.
        for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
            // With A and B in the root and C in A, the stack becomes B, A and then B, A/C, so the
            // order is root, A, A/C, B.
            pending.push_back(std::move(*folder));
        }
    }
    return files;
}

}  // namespace KordoPlugin
