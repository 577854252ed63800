// Gondal::WriteBackWindow: sync_file_range for the ranges started, syncfs for the rest.
// Owned by one writer, used on its thread.
#include "Gondal/WriteBackWindow.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "Gondal/Exception.h"
#include "Gondal/Win32FileStream64.h"

namespace Gondal {

void WriteBackWindow::add(const Win32FileStream64& file, std::uint64_t offset,
                          std::uint64_t length) {
    file.requireOpen(__func__);
    if (length == 0) return;  // nothing written; 0 would mean "to the end of the file"
    if (current_.started.size() >= groupRanges_) {
        if (fileSystem_ < 0) {
            fileSystem_ = ::fcntl(file.fd_, F_DUPFD_CLOEXEC, 0);
            fileSystemPath_ = file.path_;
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
    // A flush of the file system writes the group just closed too: all of it is written
    // already, so it needs no flush of its own when its turn comes.
    if (done.unstarted) previous_.unstarted = false;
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
    if (::syncfs(fileSystem_) != 0) {
        GONDAL_THROW(FileSystemException,
                     "Can't write the files beside " + fileSystemPath_ + ": " + std::strerror(errno));
    }
}

void WriteBackWindow::closeAll(Group& group) {
    for (const Range& range : group.started) ::close(range.fd);
    group.started.clear();
    group.unstarted = false;
}

}  // namespace Gondal
