// Gondal::WriteBackWindow: sync_file_range for the ranges started, syncfs for the rest.
// Owned by one writer, used on its thread.
#include "Gondal/WriteBackWindow.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "Gondal/Exception.h"
#include "Gondal/FileOverride.h"
#include "Gondal/Win32FileStream64.h"

namespace Gondal {

// Flushes one file system on a thread of its own, when asked; a flush asked for while one
// runs is done once that one ends (one flush for all the asks that waited).
class WriteBackWindow::Flusher {
public:
    explicit Flusher(int fileSystem) : fileSystem_(fileSystem), thread_([this] { run(); }) {}
    ~Flusher() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        work_.notify_one();
        thread_.join();  // a flush under way ends first
    }
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;

    // A ticket for a flush that begins after this call.
    std::uint64_t ask() {
        std::uint64_t ticket;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ticket = ++asked_;
        }
        work_.notify_one();
        return ticket;
    }
    // Waits for the flush of ticket (or a later one); 0, or the error number of a flush
    // that failed since the flusher began (each later wait reports it too).
    int wait(std::uint64_t ticket) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return flushed_ >= ticket; });
        return error_;
    }

private:
    void run() {
        // A flush needs no rights: this thread does not keep the override its maker held.
        FileOverride::dropAtStart();
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return stop_ || asked_ > flushed_; });
            if (stop_) return;  // its writer waits for nothing more
            const std::uint64_t begun = asked_;
            lock.unlock();
            const int error = ::syncfs(fileSystem_) == 0 ? 0 : errno;
            lock.lock();
            if (error_ == 0) error_ = error;
            flushed_ = begun;
            done_.notify_all();
        }
    }

    const int fileSystem_;  // not owned
    std::mutex mutex_;  // guards the counts, error_ and stop_
    std::condition_variable work_;   // a flush is asked for, or the flusher stops
    std::condition_variable done_;   // a flush ended
    std::uint64_t asked_ = 0;  // tickets given
    std::uint64_t flushed_ = 0;  // every ticket up to this one is flushed
    int error_ = 0;
    bool stop_ = false;
    std::thread thread_;  // last: started once everything it uses is made
};

WriteBackWindow::WriteBackWindow(std::size_t groupRanges) { reset(groupRanges); }

WriteBackWindow::~WriteBackWindow() { clear(); }

void WriteBackWindow::add(const Win32FileStream64& file, std::uint64_t offset,
                          std::uint64_t length) {
    file.requireOpen(__func__);
    if (length == 0) return;  // nothing written; 0 would mean "to the end of the file"
    if (current_.started.size() >= groupRanges_) {
        if (fileSystem_ < 0) {
            fileSystem_ = ::fcntl(file.fd_, F_DUPFD_CLOEXEC, 0);
            fileSystemPath_ = file.path_;
            if (fileSystem_ >= 0) flusher_ = std::make_unique<Flusher>(fileSystem_);
        }
        if (fileSystem_ >= 0) {
            current_.unstarted = true;
            return;
        }
        // No descriptor to spare (the open-file limit): this range is waited for now.
        wait(file.fd_, offset, length, file.path_);
        return;
    }
    ::sync_file_range(file.fd_, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                      SYNC_FILE_RANGE_WRITE);
    const int fd = ::fcntl(file.fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        wait(file.fd_, offset, length, file.path_);
        return;
    }
    current_.started.push_back({fd, offset, length, file.path_});
}

void WriteBackWindow::advance() {
    Group done = std::move(previous_);
    previous_ = std::move(current_);
    current_ = Group();
    // The group just closed goes to the device while the next one is written.
    if (previous_.unstarted) previous_.flush = flusher_->ask();
    waitFor(done, nullptr);
}

void WriteBackWindow::settle() {
    Group first = std::move(previous_);
    Group second = std::move(current_);
    previous_ = Group();
    current_ = Group();
    // Nothing of the writer's files stays open after it (a card is ejected after a write).
    struct Release {
        WriteBackWindow& window;
        ~Release() { window.clear(); }
    } release{*this};
    waitFor(first, &second);
}

void WriteBackWindow::clear() {
    closeAll(previous_);
    closeAll(current_);
    flusher_.reset();
    if (fileSystem_ >= 0) ::close(fileSystem_);
    fileSystem_ = -1;
    fileSystemPath_.clear();
}

void WriteBackWindow::wait(int fd, std::uint64_t offset, std::uint64_t length,
                           const std::string& path) {
    if (::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER) == 0) {
        return;
    }
    // A file that has no write-back of its own (a pipe, some special files) is not waited for.
    if (errno == ESPIPE || errno == EINVAL) return;
    GONDAL_THROW(FileSystemException, "Can't write file " + path + ": " + std::strerror(errno));
}

void WriteBackWindow::waitFor(Group& first, Group* second) {
    struct Closer {
        Group& first;
        Group* second;
        ~Closer() {
            closeAll(first);
            if (second != nullptr) closeAll(*second);
        }
    } closer{first, second};
    for (Group* group : {&first, second}) {
        if (group == nullptr) continue;
        for (const Range& range : group->started) wait(range.fd, range.offset, range.length, range.path);
    }
    if (!first.unstarted && (second == nullptr || !second->unstarted)) return;
    // With second (the group still open), a flush begun now covers both.
    const std::uint64_t flush = second != nullptr || first.flush == 0 ? flusher_->ask() : first.flush;
    if (const int error = flusher_->wait(flush)) {
        GONDAL_THROW(FileSystemException,
                     "Can't write the files beside " + fileSystemPath_ + ": " + std::strerror(error));
    }
}

void WriteBackWindow::closeAll(Group& group) {
    for (const Range& range : group.started) ::close(range.fd);
    group.started.clear();
    group.unstarted = false;
    group.flush = 0;
}

}  // namespace Gondal
