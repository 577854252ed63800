#include "Gondal/PrivateFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <set>

namespace Gondal {

namespace {

// Owns one descriptor.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

using Id = std::pair<std::uint64_t, std::uint64_t>;

Id idOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// No path has more levels than this; a walk that goes on longer is not trusted.
constexpr int MOST_LEVELS = PATH_MAX / 2;

}  // namespace

PrivateFiles::PrivateFiles(const std::vector<std::string>& dataFolders,
                           const std::vector<std::string>& files, const std::string& chartFolder) {
    std::string chart = chartFolder;
    while (chart.size() > 1 && chart.back() == '/') chart.pop_back();
    const auto slash = chart.rfind('/');
    if (slash != std::string::npos && slash + 1 < chart.size()) {
        const std::string parent = slash == 0 ? "/" : chart.substr(0, slash);
        const Descriptor folder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (folder.ok() &&
            ::fstatat(folder.get(), chart.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode)) {
            chart_ = idOf(st);
            hasChart_ = true;
        }
    }

    for (const std::string& path : files) {
        struct stat st {};
        if (!path.empty() && ::stat(path.c_str(), &st) == 0) files_.insert(idOf(st));
    }

    std::set<Id> listed;  // the same folder named twice (mostly so) is read once
    for (const std::string& path : dataFolders) {
        if (path.empty()) continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0) {
            folders_.insert(idOf(st));
            if (!listed.insert(idOf(st)).second) {
                ::close(fd);
                continue;
            }
        }
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            continue;
        }
        // Its own entries one level down: a file there is private by its identity too (a
        // hard link elsewhere), a folder there also when it is mounted somewhere else.
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
                continue;
            if (!S_ISDIR(st.st_mode)) {
                files_.insert(idOf(st));
            } else if (!hasChart_ || idOf(st) != chart_) {
                folders_.insert(idOf(st));
            }
        }
        ::closedir(dir);
    }
}

bool PrivateFiles::holdsFolder(const Beneath::Folder& folder) const {
    if (folders_.empty()) return false;  // nothing to keep out
    if (folder.fd_ < 0) return true;
    Descriptor current(::openat(folder.fd_, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!current.ok() || ::fstat(current.get(), &st) != 0) return true;
    for (int level = 0; level < MOST_LEVELS; ++level) {
        const Id id = idOf(st);
        if (folders_.count(id) != 0) return true;
        if (hasChart_ && id == chart_) return false;
        // ".." of a mount's root is the folder it is mounted on: the walk sees the folders
        // above as they are mounted, whichever path led here.
        const int parent = ::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0) return true;
        current.reset(parent);
        if (::fstat(current.get(), &st) != 0) return true;
        if (idOf(st) == id) return false;  // the root: nothing private above
    }
    return true;
}

bool PrivateFiles::holdsEntry(const Beneath::Folder& folder, const std::string& name) const {
    return holds(folder.statusOf(name));
}

bool PrivateFiles::holds(const Beneath::Status& entry) const {
    if (entry.kind == Beneath::Kind::MISSING) return false;
    const Id id{entry.device, entry.inode};
    return files_.count(id) != 0 || folders_.count(id) != 0;
}

}  // namespace Gondal
