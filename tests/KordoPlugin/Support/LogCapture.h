// Log lines of the process-wide logger, from level 1 up, captured while the object lives.
#pragma once
#include <string>
#include <vector>

namespace KordoTest {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    void clear();
    bool contains(const std::string& text) const;
    int count(const std::string& text) const;
};

}  // namespace KordoTest
