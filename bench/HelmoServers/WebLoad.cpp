// Slow clients on a running program's web port, over loopback only, bounded in clients and
// time; documents_bench.py starts the real Helmo and runs this (`--rows heads`), and it can
// be run by hand.
//
//   WebLoad heads PORT PID CLIENTS SECONDS PATH
//       CLIENTS connections send the start of a request head and then, half of them, one
//       more byte every 100 ms, the other half nothing (never the end of the head); one the
//       program closes connects again at once. Meanwhile a probe asks PATH (a command) on a
//       new connection every 200 ms. Prints the slow connections made and how they ended,
//       the probe's connect and answer times (median, 90th percentile, worst), its failures,
//       and the program's (PID) peak resident memory and thread count.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
// main refuses values above these two limits, so a mistyped argument cannot start an unbounded
// load.
constexpr int MAX_CLIENTS = 5000;
constexpr int MAX_SECONDS = 300;

// Finds the line that begins with the name, which has to include its colon, and reads the number
// after it: "Threads:" followed by a tab and 12 gives 12. atol skips the blanks and stops at a
// unit such as kB. The result is -1 when the process has gone or the field is missing; the callers
// keep a maximum that starts at 0, so -1 changes nothing.
long statusField(long pid, const char* name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t length = std::char_traits<char>::length(name);
    while (std::getline(status, line))
        if (line.compare(0, length, name) == 0) return std::atol(line.c_str() + length);
    return -1;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's order stays. Ten values give index 5 for p = 0.5 and index 9
// for 0.9; p = 1.0 would give 10, one past the end, and is held at 9, the largest value.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

// A non-blocking connection to the port, or -1.
int startConnect(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect normally reports EINPROGRESS, which is not an error: the outcome
    // shows later as an epoll event on the descriptor. Any other error closes the socket.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One slot per slow client. The slot outlives its connections: when one ends, the next takes its
// place under the same index.
struct Slow {
    int fd = -1;
    // Set once per slot and kept over reconnects, so the split between trickling and silent
    // clients stays the same.
    bool trickles = false;
    bool started = false;  // the start of the head went out
};

int runHeads(unsigned short port, long pid, int clients, int seconds, const std::string& path) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // Stops inside a header value, without a line end, so the head is unfinished. Each "x" sent
    // later only makes that value longer and never completes the request.
    const std::string start = "GET /Index.html HTTP/1.1\r\n" + host + "X-Slow: ";
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Slow> slow(static_cast<size_t>(clients));
    // connects counts every attempt, including those that failedConnects counts as well.
    long connects = 0, answered400 = 0, closedBare = 0, failedConnects = 0;
    // Used for the first connection and for every reconnect of a slot. When the connection cannot
    // even be started, fd stays -1 and the next 100 ms pass tries again.
    auto open = [&](size_t i) {
        Slow& s = slow[i];
        s.fd = startConnect(port);
        s.started = false;
        ++connects;
        if (s.fd < 0) {
            ++failedConnects;
            return;
        }
        epoll_event event{};
        // EPOLLOUT is asked for at first because writability tells that the connection is
        // established; it is dropped once the start of the head has been tried.
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        // The event carries the slot index and not the descriptor, so the loop gets straight to
        // the slot's state.
        event.data.u64 = i;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, s.fd, &event);
    };
    for (int i = 0; i < clients; ++i) {
        // Even slots trickle, odd ones stay silent: with 5 clients, slots 0, 2 and 4 trickle.
        slow[static_cast<size_t>(i)].trickles = i % 2 == 0;
        open(static_cast<size_t>(i));
    }

    std::atomic<bool> stop{false};
    // These lists and the failure count belong to the probe thread while it runs; the main thread
    // reads them only after the join.
    std::vector<double> connectMs, answerMs;
    int failures = 0;
    std::thread probe([&] {
        const std::string request = "GET " + path + " HTTP/1.1\r\n" + host + "Referer: http://127.0.0.1:" +
                                    std::to_string(port) + "/Index.html\r\n\r\n";
        while (!stop) {
            const auto begin = Clock::now();
            const int fd = TestSupport::connectLoopback(port);
            const auto connected = Clock::now();
            std::string answer;
            if (fd >= 0) {
                // Limits each wait for data to 60 seconds, so a program that never answers cannot
                // hold the probe, and with it the final join, for good.
                timeval limit{60, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
                    // Reads until the server closes the connection, a receive fails or the time
                    // limit passes. The answer time therefore runs to the end of the connection,
                    // not to the first byte.
                    char buffer[4096];
                    ssize_t n;
                    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
                }
                ::close(fd);
            }
            // rfind at position 0 tests only the beginning of the text. A failed connection, send
            // or receive leaves the answer empty or short, and so counts here too.
            if (answer.rfind("HTTP/1.1 200", 0) != 0) ++failures;
            connectMs.push_back(ms(connected - begin));
            // Measured from before the connect, so it includes the connect time. Failed probes are
            // recorded as well.
            answerMs.push_back(ms(Clock::now() - begin));
            // The pause follows the answer, so slow answers make the probes rarer than one every
            // 200 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });

    long peakKiB = 0, peakThreads = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    auto tick = Clock::now();
    std::vector<epoll_event> events(1024);
    while (Clock::now() < end) {
        if (Clock::now() >= tick) {
            // Moves by a fixed step instead of starting from the current time, so a late pass is
            // followed by an earlier one and the average rate of bytes holds.
            tick += std::chrono::milliseconds(100);
            // Slots without a connection try again here; the trickling ones send their next byte.
            // The result of that send is not needed, since a closed connection shows up as an
            // epoll event.
            for (size_t i = 0; i < slow.size(); ++i) {
                if (slow[i].fd < 0) {
                    open(i);
                } else if (slow[i].started && slow[i].trickles) {
                    ::send(slow[i].fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
            }
            // Sampled about every 100 ms, so this is the highest value seen, and a shorter peak
            // between two samples can be missed.
            peakKiB = std::max(peakKiB, statusField(pid, "VmRSS:"));
            peakThreads = std::max(peakThreads, statusField(pid, "Threads:"));
        }
        // Waits at most until the next pass is due, so quiet sockets cannot delay the trickle. A
        // pass already overdue gives 0, and epoll_wait then returns at once.
        const int left = std::max(0, static_cast<int>(ms(tick - Clock::now())));
        const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), left);
        for (int e = 0; e < n; ++e) {
            const size_t i = events[static_cast<size_t>(e)].data.u64;
            Slow& s = slow[i];
            if (s.fd < 0) continue;
            const uint32_t what = events[static_cast<size_t>(e)].events;
            // The first writable event means the connect has finished, so the start of the head
            // goes out now. EPOLLOUT is then removed from the watched events: an idle socket is
            // nearly always writable and would wake the loop without pause.
            if ((what & EPOLLOUT) && !s.started) {
                s.started = ::send(s.fd, start.data(), start.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
                epoll_event event{};
                event.events = EPOLLIN | EPOLLRDHUP;
                event.data.u64 = i;
                ::epoll_ctl(epoll, EPOLL_CTL_MOD, s.fd, &event);
            }
            if (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                char buffer[512];
                const ssize_t got = ::recv(s.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                // The spaces around the number match the status code in a line such as "HTTP/1.1
                // 400 Bad Request". An answer with another status is in neither count.
                if (got > 0 && std::string(buffer, static_cast<size_t>(got)).find(" 400 ") != std::string::npos)
                    ++answered400;
                else if (got <= 0)
                    ++closedBare;
                if (got < 0 && errno == EAGAIN) continue;
                ::close(s.fd);  // closing removes it from the epoll set
                s.fd = -1;
                // The slot connects again at once, which keeps the load at the chosen number of
                // clients.
                open(i);
            }
        }
    }
    // The probe is joined before the slow connections are closed, so its last request still meets
    // them open.
    stop = true;
    probe.join();
    for (Slow& s : slow)
        if (s.fd >= 0) ::close(s.fd);
    ::close(epoll);

    std::printf("slow heads: %d clients for %d s: %ld connections (%ld failed to start), %ld answered 400, "
                "%ld closed without an answer\n",
                clients, seconds, connects, failedConnects, answered400, closedBare);
    std::printf("probe (%zu commands): answer median %.1f ms, p90 %.1f ms, worst %.1f ms; connect median "
                "%.2f ms, worst %.1f ms; %d failed\n",
                answerMs.size(), percentile(answerMs, 0.5), percentile(answerMs, 0.9),
                percentile(answerMs, 1.0), percentile(connectMs, 0.5), percentile(connectMs, 1.0), failures);
    // The status value is in KiB: 51200 prints as 50.0.
    std::printf("program: peak resident %.1f MB, peak threads %ld\n", peakKiB / 1024.0, peakThreads);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::string(argv[1]) == "heads") {
        const int clients = std::atoi(argv[4]);
        const int seconds = std::atoi(argv[5]);
        // atoi gives 0 for text that is not a number, and the lower bounds refuse that as well.
        if (clients < 1 || clients > MAX_CLIENTS || seconds < 1 || seconds > MAX_SECONDS) {
            std::fprintf(stderr, "clients 1..%d, seconds 1..%d\n", MAX_CLIENTS, MAX_SECONDS);
            return 2;
        }
        return runHeads(static_cast<unsigned short>(std::atoi(argv[2])), std::atol(argv[3]), clients, seconds,
                        argv[6]);
    }
    std::fprintf(stderr, "usage: WebLoad heads PORT PID CLIENTS SECONDS PATH\n");
    return 2;
}
