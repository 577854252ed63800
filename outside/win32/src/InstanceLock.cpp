// One running program per data folder: see win32/InstanceLock.h. An flock, so the kernel
// lets go of it when the process ends, however it ends; the descriptor is never passed to
// a started program (an installer must be able to start the next one).
#include "win32/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace win32 {

namespace {

// The process id the holder wrote, 0 when there is none (yet).
long readHolder(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    return std::strtol(text, nullptr, 10);
}

}  // namespace

InstanceLock::InstanceLock(const std::string& folder, const std::string& name)
    : path_(folder + "/" + name) {
    // Never through a link: the folder's own file or none.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        reason_ = "cannot open " + path_ + ": " + std::strerror(errno);
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            elsewhere_ = true;
            holder_ = readHolder(fd);
            reason_ = holder_ > 0 ? "held by process " + std::to_string(holder_)
                                  : "held by another process";
        } else {
            reason_ = "cannot lock " + path_ + ": " + std::strerror(error);
        }
        ::close(fd);
        return;
    }
    const std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        // Only tells a second program who holds the lock: a failure here takes nothing away.
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    fd_ = fd;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace win32
