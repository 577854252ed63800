// Holds every open of one file or folder inside the kernel until the test lets it go (a fanotify
// permission event): a thread that opens the file stays in open() like a thread stuck on a
// slow or hung medium. Needs CAP_SYS_ADMIN; ok() is false where the machine does not allow
// it, and the test then skips and says why.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace TestSupport {

class HeldOpen {
public:
    explicit HeldOpen(const std::string& file) {
        group_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        if (group_ < 0) return;
        // FAN_ONDIR: a folder's open is held as well as a file's.
        if (::fanotify_mark(group_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, file.c_str()) != 0)
            return;
        if (::pipe2(wake_, O_CLOEXEC) != 0) return;
        ok_ = true;
        thread_ = std::thread([this] { serve(); });
    }
    ~HeldOpen() {
        release();
        if (thread_.joinable()) {
            (void)!::write(wake_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {group_, wake_[0], wake_[1]})
            if (fd >= 0) ::close(fd);
    }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;

    bool ok() const { return ok_; }
    // Whether this machine lets the test hold opens at all.
    static bool available() {
        int group = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
        if (group < 0) return false;
        ::close(group);
        return true;
    }
    // Waits until an open of the file is being held.
    void waitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
    }
    // Lets the held open (and every later one) through.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    void serve() {
        char buffer[4096] __attribute__((aligned(8)));
        for (;;) {
            pollfd fds[2] = {{group_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
            ssize_t n = ::read(group_, buffer, sizeof buffer);
            if (n <= 0) return;
            for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, n);
                 event = FAN_EVENT_NEXT(event, n)) {
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    held_ = true;
                    changed_.notify_all();
                    changed_.wait(lock, [this] { return released_; });
                }
                fanotify_response answer{event->fd, FAN_ALLOW};
                (void)!::write(group_, &answer, sizeof answer);
                if (event->fd >= 0) ::close(event->fd);
            }
        }
    }

    int group_ = -1;
    int wake_[2] = {-1, -1};
    bool ok_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

}  // namespace TestSupport
