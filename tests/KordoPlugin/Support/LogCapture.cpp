/*
 * Collects the logger's lines in one list shared by the whole process and guarded by a mutex, as
 * logging may happen on other threads. Constructing a LogCapture empties that list and adds the
 * collecting policy; destroying it removes every policy and sets the level to 3. Use one object at
 * a time.
 */
#include "LogCapture.h"

#include <mutex>

#include "Pexo/Logger.h"

namespace KordoTest {

namespace {
std::mutex captured;
std::vector<std::string> capturedLines;

class CapturePolicy : public Pexo::LogPolicy {
public:
    void write(const std::string& line) override {
        std::lock_guard<std::mutex> lock(captured);
        capturedLines.push_back(line);
    }
};
}  // namespace

LogCapture::LogCapture() {
    {
        std::lock_guard<std::mutex> lock(captured);
        capturedLines.clear();
    }
    Pexo::Logger::instance().setMinLevel(1);
    Pexo::Logger::instance().addPolicy(new CapturePolicy());
}

LogCapture::~LogCapture() {
    Pexo::Logger::instance().removeAllPolicies();
    Pexo::Logger::instance().setMinLevel(3);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(captured);
    return capturedLines;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(captured);
    capturedLines.clear();
}

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

// Counts lines, not occurrences: a line holding text twice adds one. It searches a copy, so
// logging isn't held up.
int LogCapture::count(const std::string& text) const {
    int n = 0;
    for (const auto& line : lines())
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

}  // namespace KordoTest
