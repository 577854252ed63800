// Process-wide logger. Lines go to every added policy (rolling files) and, when asked, to
// the console. Safe to call from any thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace Pexo {

// Where formatted log lines end up. Called from any thread, several at once: a policy
// guards its own state. Never called after the logger has removed it.
class LogPolicy {
public:
    virtual ~LogPolicy();
    virtual void write(const std::string& line) = 0;
    // The files it writes to, for keeping them out of what others may read.
    virtual std::vector<std::string> files() const { return {}; }
};

// Files folder/pattern where pattern has one decimal field for the file number
// ("Helmo-%04d.log"). When the next line would make the current file bigger than
// fileSize the next number is used (truncated first), at most fileCount files, then the
// first again. At start it continues in the most recently written file.
// One thread appends at a time, outside the policy's lock, and takes the lines that came
// meanwhile in the same append: a line is in the file when write returns, or is being
// written by the thread appending at that moment. Lines stay whole and in each thread's order.
class LogToRollingFilePolicy : public LogPolicy {
public:
    LogToRollingFilePolicy(std::string folder, std::string pattern, unsigned fileCount,
                           unsigned long long fileSize);
    ~LogToRollingFilePolicy() override;
    void write(const std::string& line) override;
    std::vector<std::string> files() const override;
    std::string currentPath() const;

private:
    std::string pathOf(unsigned index) const;
    void openIndex(unsigned index, bool truncate);

    std::string folder_;
    std::string pattern_;
    unsigned fileCount_;
    unsigned long long fileSize_;
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable flushed_;  // the writing thread has taken the batch
    unsigned index_ = 0;
    unsigned long long written_ = 0;  // bytes given to the current file
    int fd_ = -1;
    // Lines given but not yet written, and whether a thread is writing them now; the file
    // rolls over only when no line for it is waiting.
    std::string batch_;
    bool flushing_ = false;
    std::string writing_;  // the piece being written (kept for its capacity)
};

class Logger {
public:
    static Logger& instance();

    // Writes text under tag when level is at least the minimum level.
    void log(int level, const std::string& tag, const std::string& text);
    void logTagf(int level, const std::string& tag, const char* format, ...)
        __attribute__((format(printf, 4, 5)));

    // The logger owns the policy from now on.
    void addPolicy(LogPolicy* policy);
    void removeAllPolicies();
    // The files of every policy.
    std::vector<std::string> files() const;
    void logToConsole(bool enabled);

    // Lines below this level are not written (default 3).
    void setMinLevel(int level);
    int minLevel() const;

private:
    Logger();
    // Taken shared by every line, so lines of different threads are written side by side;
    // taken alone only to change the policies.
    mutable std::shared_mutex policiesMutex_;
    std::vector<std::unique_ptr<LogPolicy>> policies_;
    std::mutex consoleMutex_;  // one line at a time on the console
    std::atomic<bool> console_{false};
    std::atomic<int> minLevel_{3};  // read without the lock on every call
};

}  // namespace Pexo
