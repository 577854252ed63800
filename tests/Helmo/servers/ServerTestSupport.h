// Helpers of the local-server tests: a temporary folder, a loopback client that speaks raw
// HTTP or the application server's framing, a capture of the log, and a listener that
// records or answers events.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Kavel/EventListener.h"
#include "LoopbackClient.h"

namespace ServerTest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    void write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

// A thread that is joined when it goes out of scope, so that a failed assertion returning
// from a test never leaves a joinable std::thread behind (which would end the process).
class JoiningThread {
public:
    template <class F>
    explicit JoiningThread(F&& body) : thread_(std::forward<F>(body)) {}
    ~JoiningThread() { join(); }
    JoiningThread(const JoiningThread&) = delete;
    JoiningThread& operator=(const JoiningThread&) = delete;
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

// The loopback client the server tests share.
using Client = TestSupport::LoopbackClient;
using TestSupport::httpRequest;
// A GET with the given extra header lines ("Name: value\r\n" each).
std::string get(unsigned short port, const std::string& target, const std::string& headers,
                bool* timedOut = nullptr);
// Header lines of a request from the web front's own page.
std::string ownPage(unsigned short port);
// The web port of a program started on the data folder programData, once it answers there
// (the port it stored in its sys.config) and its device list names the card folder card;
// 0 when either has not come within a minute.
unsigned short waitForCardListed(const std::string& programData, const std::string& card);

// Collects every log line written while it lives (the minimum level is set for that time).
class LogCapture {
public:
    explicit LogCapture(int minLevel = 1);
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& text) const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    int previousLevel_;
};

// Records the events it gets (their types and a copy of each), and runs an optional action.
class RecordingListener : public Kavel::EventListener {
public:
    using Action = std::function<void(Kavel::Event&)>;
    explicit RecordingListener(const std::string& name, Action action = Action());
    ~RecordingListener() override;

    void execute(Kavel::Event& event) override;
    std::vector<std::string> types() const;
    size_t count() const;
    // The i-th event's copy (valid while the listener lives).
    const Kavel::Event& event(size_t index) const;
    bool waitForCount(size_t count, int timeoutMs = 20000) const;

private:
    Action action_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::unique_ptr<Kavel::Event>> events_;
};

template <typename P>
bool waitFor(P predicate, int timeoutMs = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace ServerTest
