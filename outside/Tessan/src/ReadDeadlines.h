// Time limits for reading requests, so that slow clients cannot hold civetweb's workers.
// civetweb bounds the wait for a request's head as a whole but at one fixed time, and each
// read of a body, not the whole body. Here every connection a worker has taken is known from
// the moment its worker begins to read its head until it closes:
// - a head may take the request time-out while workers are free; once most workers are
//   taken, a head that has not arrived within busyHead is cut;
// - a body has its limit, which the bytes that arrive push back at a minimum rate (a large
//   body that flows goes on, a trickle does not); while the web server's large bodies fill
//   more than their share of slots or memory (bodiesOver() tells by how many bodies), that
//   many of the bodies that do not keep up with a higher rate are cut, the latest first.
// A read still going on at its deadline has the reading side of its socket shut down, so
// the worker's read ends at once: a head is answered 400 by civetweb, a body 408.
//
// Owned by the web server while civetweb runs. opened/headRead/closed and the body calls
// are made on civetweb's worker threads; the watch runs a thread of its own.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Ruvel {
namespace WebServer {

class ReadDeadlines {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::chrono::milliseconds head;      // a head's time while workers are free
        std::chrono::milliseconds busyHead;  // a head's time once busyWorkers are taken
        unsigned busyWorkers;
        std::chrono::milliseconds body;      // the time any body has
        size_t bodyBytesPerSecond;           // arrived bytes earn more time at this rate
        size_t busyBodyBytesPerSecond;       // ... and at this one while bodies are busy
    };

    // Where a connection comes from: false while the server cannot tell yet.
    using PeerOf = std::function<bool(const void* connection, std::string& remoteAddress,
                                      int& remotePort, int& localPort)>;

    ReadDeadlines(Limits limits, std::function<size_t()> bodiesOver, PeerOf peerOf);
    ~ReadDeadlines();
    ReadDeadlines(const ReadDeadlines&) = delete;
    ReadDeadlines& operator=(const ReadDeadlines&) = delete;

    // Shuts the reading side of the connection from remoteAddress:remotePort to localPort
    // now. civetweb reads the rest of a body that was refused before it closes the
    // connection: a body still trickling in would hold the worker that refused it.
    static void stopReading(const std::string& remoteAddress, int remotePort, int localPort);

    // A worker took the connection and reads its head; the head from remoteAddress:
    // remotePort to localPort has been read; the connection closes (its socket is still
    // open during the call).
    void opened(const void* connection);
    void headRead(const void* connection, const std::string& remoteAddress, int remotePort,
                  int localPort);
    void closed(const void* connection);

    // The connection's worker reads its body: bytes more have arrived; the read has ended
    // (true when its deadline had passed and the socket was shut).
    void bodyBegins(const void* connection);
    void bodyArrived(const void* connection, size_t bytes);
    bool bodyEnds(const void* connection);

    // The connections taken by workers now.
    size_t connections();

private:
    enum class Phase { Head, Working, Body };
    struct Read {
        uint64_t serial = 0;  // tells a connection object's later connections apart
        bool known = false;   // the peer below is known
        std::string remoteAddress;
        int remotePort = 0;
        int localPort = 0;
        Phase phase = Phase::Head;
        Clock::time_point start;
        size_t bytes = 0;
        bool shut = false;
    };
    struct Late {
        const void* connection;
        uint64_t serial;
        std::string remoteAddress;
        int remotePort;
        int localPort;
    };
    // When the read must have ended (time_point::max() when it is not bounded here), a
    // body's at the rate given.
    Clock::time_point deadline(const Read& read, bool headsBusy, size_t bodyRate) const;
    void watch();
    void shutLate(std::unique_lock<std::mutex>& lock, const std::vector<Late>& late);

    const Limits limits_;
    const std::function<size_t()> bodiesOver_;
    const PeerOf peerOf_;
    std::mutex mutex_;  // reads_, serial_, stopping_
    std::condition_variable changed_;
    std::map<const void*, Read> reads_;  // by civetweb's connection object
    uint64_t serial_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace WebServer
}  // namespace Ruvel
