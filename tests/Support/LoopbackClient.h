// A blocking client socket on 127.0.0.1 for the tests of the local servers: raw bytes, the
// whole answer up to the close, or the application server's framing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace TestSupport {

// Connects at construction; receive and send give up after timeoutMs.
class LoopbackClient {
public:
    explicit LoopbackClient(unsigned short port, int timeoutMs = 20000);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool sendAll(const std::string& bytes);
    // Reads until the peer closes (or the time-out); timedOut tells which.
    std::string readToEnd(bool* timedOut = nullptr);
    // Reads exactly n bytes; false on close or time-out.
    bool readExactly(std::size_t n, std::string& out);
    // Sends an RST instead of an orderly close.
    void reset();
    void close();

    // Framing of the application server.
    bool sendFrame(std::int32_t kind, const std::string& text);
    // One frame; false on close or time-out.
    bool readFrame(std::int32_t& kind, std::string& text);
    // True when the peer closed without sending anything more.
    bool closedByPeer();

private:
    int fd_ = -1;
};

// One raw HTTP request on a fresh connection; the whole answer up to the close.
std::string httpRequest(unsigned short port, const std::string& request, bool* timedOut = nullptr);

}  // namespace TestSupport
