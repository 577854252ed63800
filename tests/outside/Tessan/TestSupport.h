// Small helpers for the Tessan tests: a temporary folder and a loopback TCP client.
#pragma once
#include <cstdint>
#include <string>

#include "LoopbackClient.h"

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

// The loopback client the server tests share.
using Client = TestSupport::LoopbackClient;
using TestSupport::httpRequest;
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
