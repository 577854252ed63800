// A log policy for a program that only leaves a word in the log of another one, which owns
// the files. Called from any thread.
#pragma once
#include <mutex>
#include <string>

#include "Pexo/Logger.h"

namespace Pexo {

// Appends to the file of a rolling set that its writer continues in (the one written
// last), and never starts, truncates or rolls any: for a program that must leave a word in
// the log of another that owns the files (a second start on the same data folder). Each
// line is one append, whole between the owner's lines.
class LogToNewestFilePolicy : public LogPolicy {
public:
    LogToNewestFilePolicy(const std::string& folder, const std::string& pattern, unsigned fileCount);
    ~LogToNewestFilePolicy() override;
    void write(const std::string& line) override;

private:
    std::mutex mutex_;  // one line at a time
    int fd_ = -1;
};

}  // namespace Pexo
