#include "Pexo/Logger.h"
#include "Pexo/NewestFileLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <iostream>

namespace Pexo {

namespace {
constexpr mode_t FILE_MODE = 0600;
// Lines waiting for the writing thread, at most.
constexpr size_t MAX_BATCH = 1u << 20;
}  // namespace

LogPolicy::~LogPolicy() = default;

namespace {

// folder/pattern with the file number index.
std::string rollingPath(const std::string& folder, const std::string& pattern, unsigned index) {
    char name[512];
    std::snprintf(name, sizeof name, pattern.c_str(), static_cast<int>(index));
    if (folder.empty()) return name;
    return folder + "/" + name;
}

// The number of the file of the set written last (compared to the nanosecond: several files
// can be written within one second), 0 when there is none.
unsigned newestIndex(const std::string& folder, const std::string& pattern, unsigned fileCount) {
    unsigned index = 0;
    bool found = false;
    timespec newest {};
    for (unsigned i = 0; i < fileCount; ++i) {
        struct stat st {};
        if (::stat(rollingPath(folder, pattern, i).c_str(), &st) != 0) continue;
        const timespec& t = st.st_mtim;
        if (!found || t.tv_sec > newest.tv_sec || (t.tv_sec == newest.tv_sec && t.tv_nsec > newest.tv_nsec)) {
            found = true;
            newest = t;
            index = i;
        }
    }
    return index;
}

}  // namespace

LogToRollingFilePolicy::LogToRollingFilePolicy(std::string folder, std::string pattern,
                                               unsigned fileCount, unsigned long long fileSize)
    : folder_(std::move(folder)), pattern_(std::move(pattern)),
      fileCount_(fileCount == 0 ? 1 : fileCount), fileSize_(fileSize) {
    openIndex(newestIndex(folder_, pattern_, fileCount_), false);
}

LogToRollingFilePolicy::~LogToRollingFilePolicy() {
    if (fd_ >= 0) ::close(fd_);
}

std::string LogToRollingFilePolicy::pathOf(unsigned index) const {
    return rollingPath(folder_, pattern_, index);
}

std::vector<std::string> LogToRollingFilePolicy::files() const {
    std::vector<std::string> paths;
    for (unsigned i = 0; i < fileCount_; ++i) paths.push_back(pathOf(i));
    return paths;
}

std::string LogToRollingFilePolicy::currentPath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pathOf(index_);
}

void LogToRollingFilePolicy::openIndex(unsigned index, bool truncate) {
    if (fd_ >= 0) ::close(fd_);
    index_ = index;
    // Log lines may name files and folders of the user: owner only, whatever the umask,
    // also for a file an older run left readable to others. Appending, so that lines
    // written side by side never overwrite each other.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND | (truncate ? O_TRUNC : 0);
    fd_ = ::open(pathOf(index).c_str(), flags, FILE_MODE);
    written_ = 0;
    if (fd_ < 0) return;
    ::fchmod(fd_, FILE_MODE);
    struct stat st {};
    if (!truncate && ::fstat(fd_, &st) == 0 && st.st_size > 0)
        written_ = static_cast<unsigned long long>(st.st_size);
}

namespace {
// Appends all of text; a failing file loses the line, as a full disk would.
void appendAll(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t done = ::write(fd, data, left);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;
        data += done;
        left -= static_cast<size_t>(done);
    }
}

}  // namespace

void LogToRollingFilePolicy::write(const std::string& line) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Every line given to this file is in it before the next one is truncated (with one
    // file, the same one).
    while (written_ > 0 && written_ + line.size() > fileSize_) {
        if (flushing_ || !batch_.empty()) {
            flushed_.wait(lock);
            continue;
        }
        openIndex((index_ + 1) % fileCount_, true);
    }
    if (fd_ < 0) return;
    // A disk slower than the lines come holds the loggers back, not memory.
    while (batch_.size() > MAX_BATCH) flushed_.wait(lock);
    written_ += line.size();
    batch_ += line;
    // One thread writes at a time, and takes with it every line that came meanwhile: many
    // threads logging at once cost a write each batch, not each line, and do not queue on
    // the file.
    if (flushing_) return;
    flushing_ = true;
    while (!batch_.empty()) {
        writing_.swap(batch_);
        flushed_.notify_all();
        const int fd = fd_;
        lock.unlock();
        appendAll(fd, writing_);
        lock.lock();
        writing_.clear();
    }
    flushing_ = false;
    flushed_.notify_all();
}

LogToNewestFilePolicy::LogToNewestFilePolicy(const std::string& folder, const std::string& pattern,
                                             unsigned fileCount) {
    const std::string path = rollingPath(folder, pattern, newestIndex(folder, pattern, fileCount == 0 ? 1 : fileCount));
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND, FILE_MODE);
}

LogToNewestFilePolicy::~LogToNewestFilePolicy() {
    if (fd_ >= 0) ::close(fd_);
}

void LogToNewestFilePolicy::write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) appendAll(fd_, line);
}

Logger::Logger() = default;

Logger& Logger::instance() {
    static Logger* logger = new Logger();  // never destroyed: threads may log during exit
    return *logger;
}

void Logger::addPolicy(LogPolicy* policy) {
    std::unique_lock<std::shared_mutex> lock(policiesMutex_);
    policies_.emplace_back(policy);
}

void Logger::removeAllPolicies() {
    // Waits for the lines being written: no policy is called after this.
    std::unique_lock<std::shared_mutex> lock(policiesMutex_);
    policies_.clear();
}

std::vector<std::string> Logger::files() const {
    std::shared_lock<std::shared_mutex> lock(policiesMutex_);
    std::vector<std::string> paths;
    for (const auto& policy : policies_) {
        for (std::string& path : policy->files()) paths.push_back(std::move(path));
    }
    return paths;
}

void Logger::logToConsole(bool enabled) { console_ = enabled; }

void Logger::setMinLevel(int level) { minLevel_.store(level, std::memory_order_relaxed); }

int Logger::minLevel() const { return minLevel_.load(std::memory_order_relaxed); }

namespace {
// The thread id, asked of the kernel once per thread.
long threadId() {
    thread_local const long id = static_cast<long>(::syscall(SYS_gettid));
    return id;
}

// The local date and time of a second, "YYYY-MM-DD HH:MM:SS": localtime_r takes the C
// library's time-zone lock, so each thread asks it once per second.
const char* localSecond(time_t second) {
    thread_local time_t cached = -1;
    thread_local char text[80];
    if (second != cached) {
        struct tm tmv {};
        localtime_r(&second, &tmv);
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tmv.tm_year + 1900,
                      tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
        cached = second;
    }
    return text;
}
}  // namespace

void Logger::log(int level, const std::string& tag, const std::string& text) {
    // A line below the level costs nothing more than this check.
    if (level < minLevel()) return;
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    char stamp[128];
    const int stampSize = std::snprintf(stamp, sizeof stamp, "%s.%03ld %d %ld ", localSecond(ts.tv_sec),
                                        ts.tv_nsec / 1000000, level, threadId());
    std::string line;
    line.reserve(static_cast<size_t>(stampSize) + tag.size() + text.size() + 3);
    line.append(stamp).append(tag).append(": ").append(text).append(1, '\n');

    std::shared_lock<std::shared_mutex> lock(policiesMutex_);
    if (level < minLevel_) return;
    for (auto& policy : policies_) policy->write(line);
    if (console_) {
        std::lock_guard<std::mutex> console(consoleMutex_);
        std::cerr << line << std::flush;
    }
}

void Logger::logTagf(int level, const std::string& tag, const char* format, ...) {
    if (level < minLevel()) return;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(needed > 0 ? static_cast<size_t>(needed) : 0, '\0');
    if (needed > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    log(level, tag, text);
}

}  // namespace Pexo
