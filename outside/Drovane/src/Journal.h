// The request journal: when DROVANE_JOURNAL names a file, one JSON object a line per
// submitted request ({"tag", "id", ...fields}, secrets masked). Any thread.
#pragma once
#include <cstdio>
#include <mutex>
#include <string>

namespace Drovane {

class Request;

class Journal {
public:
    Journal();
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    void write(const Request& request);

    // The line written for request (no trailing newline).
    static std::string lineOf(const Request& request);

private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
};

}  // namespace Drovane
