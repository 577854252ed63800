// A time limit for request bodies. civetweb bounds each read of a body, not the whole
// body, so a client that sends a byte now and then would hold a worker for ever. Each body
// read is registered here with a deadline, which the bytes that arrive push back at a
// minimum rate (a large body that flows goes on, a trickle does not); when a read is still
// going on at its deadline, the reading side of its socket is shut down, so that the
// worker's read ends at once and the request is answered 408.
//
// Owned by the web server while civetweb runs. begin and end are called on civetweb's
// worker threads, around the body read of one request; the watch runs a thread of its own.
#pragma once
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace Ruvel {
namespace WebServer {

class BodyDeadline {
public:
    using Clock = std::chrono::steady_clock;

    // limit: the time any body has; bytesPerSecond: the rate at which arrived bytes earn
    // more time.
    BodyDeadline(std::chrono::milliseconds limit, size_t bytesPerSecond);
    ~BodyDeadline();
    BodyDeadline(const BodyDeadline&) = delete;
    BodyDeadline& operator=(const BodyDeadline&) = delete;

    // Shuts the reading side of the connection from remoteAddress:remotePort to localPort
    // now. civetweb reads the rest of a body that was refused before it closes the
    // connection: a body still trickling in would hold the worker that refused it.
    static void stopReading(const std::string& remoteAddress, int remotePort, int localPort);

    // The connection from remoteAddress:remotePort to localPort starts reading a body.
    unsigned long begin(const std::string& remoteAddress, int remotePort, int localPort);
    // bytes more have arrived: the deadline moves back by their time at the minimum rate.
    void arrived(unsigned long token, size_t bytes);
    // Its read has ended; true when the deadline had passed and the socket was shut.
    bool end(unsigned long token);

    // Registers a body read for the life of the scope (nothing when deadline is null).
    class Scope {
    public:
        Scope(BodyDeadline* deadline, const std::string& remoteAddress, int remotePort,
              int localPort);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        void arrived(size_t bytes) {
            if (deadline_) deadline_->arrived(token_, bytes);
        }
        // Ends the registration (once); true when the body was too late.
        bool finish();

    private:
        BodyDeadline* deadline_;
        unsigned long token_ = 0;
        bool expired_ = false;
    };

private:
    struct Read {
        std::string remoteAddress;
        int remotePort;
        int localPort;
        Clock::time_point deadline;
        bool expired = false;
    };
    void watch();

    const std::chrono::milliseconds limit_;
    const size_t bytesPerSecond_;
    std::mutex mutex_;  // reads_, next_, stopping_
    std::condition_variable changed_;
    std::map<unsigned long, Read> reads_;  // by token
    unsigned long next_ = 1;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace WebServer
}  // namespace Ruvel
