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
    ::sync_file_range(file.fd_, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                      SYNC_FILE_RANGE_WRITE);
    const int fd = ::fcntl(file.fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        // No descriptor to spare (the open-file limit): this range is waited for now.
        wait(file.fd_, offset, length, file.path_);
        return;
    }
    current_.push_back({fd, offset, length, file.path_});
    if (current_.size() >= groupRanges_) advance();
}

void WriteBackWindow::advance() {
    std::vector<Range> done = std::move(previous_);
    previous_ = std::move(current_);
    current_.clear();
    waitAll(done);
}

void WriteBackWindow::settle() {
    std::vector<Range> done = std::move(previous_);
    done.insert(done.end(), current_.begin(), current_.end());
    previous_.clear();
    current_.clear();
    waitAll(done);
}

void WriteBackWindow::clear() {
    closeAll(previous_);
    closeAll(current_);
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

void WriteBackWindow::waitAll(std::vector<Range>& ranges) {
    struct Closer {
        std::vector<Range>& ranges;
        ~Closer() { closeAll(ranges); }
    } closer{ranges};
    for (const Range& range : ranges) wait(range.fd, range.offset, range.length, range.path);
}

void WriteBackWindow::closeAll(std::vector<Range>& ranges) {
    for (const Range& range : ranges) ::close(range.fd);
    ranges.clear();
}

}  // namespace Gondal
