// Small helpers for the Tessan tests: a temporary folder and a loopback TCP client.
#pragma once
#include <cstdint>
#include <string>

namespace TessanTest {

// A fresh folder under /tmp, removed with its contents when destroyed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

bool fileExists(const std::string& path);
std::string readFile(const std::string& path);

// A blocking client socket on 127.0.0.1 with a receive time-out of some seconds.
class Client {
public:
    explicit Client(unsigned short port, int timeoutSeconds = 20);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool sendAll(const std::string& bytes);
    // Reads until the peer closes (or the time-out); timedOut tells which.
    std::string readToEnd(bool* timedOut = nullptr);
    // Reads exactly n bytes; false on close or time-out.
    bool readExactly(size_t n, std::string& out);
    // Sends an RST instead of an orderly close.
    void reset();
    void close();

    // Framing of the application server.
    bool sendFrame(int32_t kind, const std::string& text);
    bool readFrame(int32_t& kind, std::string& text);
    // True when the peer closed without sending anything more.
    bool closedByPeer();

private:
    int fd_ = -1;
};

// One HTTP request on a fresh connection; the whole answer up to the close.
std::string httpRequest(unsigned short port, const std::string& request, bool* timedOut = nullptr);
std::string httpGet(unsigned short port, const std::string& path, const std::string& host = "");

// Waits up to timeoutMs until predicate() is true.
template <typename P>
bool waitFor(P predicate, int timeoutMs = 20000);

}  // namespace TessanTest

#include <chrono>
#include <thread>

template <typename P>
bool TessanTest::waitFor(P predicate, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
