// Helpers of the core-library tests: a listener that records what it receives, and a
// temporary folder removed at the end of the test.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Drovane/Response.h"
#include "Kavel/EventListener.h"

namespace DrovaneTest {

struct Received {
    std::string tag;
    unsigned long id;
    std::string errorCode;
    std::thread::id thread;
    std::string detail;  // what the test's inspector took from the response
};

class Recorder : public Kavel::EventListener {
public:
    using Inspector = std::function<std::string(const Drovane::Response&)>;

    explicit Recorder(std::string name = "Recorder", Inspector inspect = nullptr)
        : Kavel::EventListener(std::move(name)), inspect_(std::move(inspect)) {}

    void execute(Kavel::Event& event) override;

    // True once at least count responses have arrived (waits up to timeout).
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<Received> received();
    std::size_t count();

private:
    Inspector inspect_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Received> received_;
};

// A fresh folder under /tmp, removed with its contents by the destructor.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Sets an environment variable for the life of the object (restores the old value).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();

private:
    std::string name_;
    bool had_;
    std::string old_;
};

std::string readFile(const std::string& path);

}  // namespace DrovaneTest
