// Load on a running program's application server, over loopback only, bounded in clients
// and time. app_server_load.py starts the real Helmo and runs this; it can also be run by hand.
//
//   AppLoad rtt PORT CLIENTS SECONDS REQUEST MARKER
//       CLIENTS connections each send REQUEST and wait for the frame holding MARKER, in a
//       loop; prints messages per second, mean, p50, p99 and max round trip in microseconds.
//   AppLoad minimal CLIENTS SECONDS REQUEST ANSWER
//       The same clients against a minimal server in this process with the same framing
//       (one thread per connection: read a frame, write ANSWER back).
//   AppLoad flood PORT PID FLOODERS SECONDS AFTER REQUEST MARKER
//       FLOODERS connections write REQUEST frames as fast as the socket takes them and never
//       read (one the program drops connects again at once); one probe connection sends REQUEST every 50 ms and waits for MARKER. Each
//       second prints the program's resident memory (PID) and the probe's slowest answer;
//       the flooders stop after SECONDS and the probe goes on for AFTER seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "Tessan/Framing.h"
#include "Tessan/Message.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned MAX_CLIENTS = 200;
constexpr int MAX_SECONDS = 300;

bool readFully(int fd, char* buffer, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::recv(fd, buffer + done, size - done, 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool readFrame(int fd, std::string& text) {
    unsigned char header[Tessan::Framing::HEADER_SIZE];
    if (!readFully(fd, reinterpret_cast<char*>(header), sizeof header)) return false;
    int32_t kind = 0;
    uint32_t length = 0;
    Tessan::Framing::decodeHeader(header, kind, length);
    if (length > Tessan::Framing::MAX_TEXT_SIZE) return false;
    text.resize(length);
    return length == 0 || readFully(fd, &text[0], length);
}

bool writeAll(int fd, const std::string& data) {
    for (size_t done = 0; done < data.size();) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string frame(const std::string& text) {
    return Tessan::Framing::encode(Tessan::Message(Tessan::Message::KIND_PROTOCOL, text));
}

int connectTo(unsigned short port) {
    const int fd = TestSupport::connectLoopback(port);
    if (fd >= 0) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

// Sends the request and reads frames until one holds the marker (greetings and
// notifications in between are skipped). False when the connection ended.
bool roundTrip(int fd, const std::string& request, const std::string& marker) {
    if (!writeAll(fd, request)) return false;
    std::string text;
    do {
        if (!readFrame(fd, text)) return false;
    } while (text.find(marker) == std::string::npos);
    return true;
}

long residentKiB(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return -1;
}

double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()));
    return sorted[at];
}

// CLIENTS closed-loop clients for the time given; prints one line of figures.
int runClients(unsigned short port, unsigned clients, int seconds, const std::string& request,
               const std::string& marker) {
    const std::string wire = frame(request);
    std::vector<std::vector<double>> times(clients);
    std::atomic<bool> stop{false};
    std::atomic<unsigned> failed{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            const int fd = connectTo(port);
            // One untimed trip first: the greeting goes by and every client is connected.
            if (fd < 0 || !roundTrip(fd, wire, marker)) {
                ++failed;
                if (fd >= 0) ::close(fd);
                return;
            }
            times[i].reserve(1 << 16);
            while (!stop) {
                const auto start = Clock::now();
                if (!roundTrip(fd, wire, marker)) {
                    ++failed;
                    break;
                }
                times[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            ::close(fd);
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& thread : threads) thread.join();
    std::vector<double> all;
    for (auto& each : times) all.insert(all.end(), each.begin(), each.end());
    std::sort(all.begin(), all.end());
    double sum = 0;
    for (double t : all) sum += t;
    std::printf("per_second %.0f mean_us %.1f p50_us %.1f p99_us %.1f max_us %.1f failed %u\n",
                all.size() / static_cast<double>(seconds), all.empty() ? 0 : sum / all.size(),
                percentile(all, 0.5), percentile(all, 0.99), all.empty() ? 0 : all.back(),
                failed.load());
    return failed == 0 ? 0 : 1;
}

// The minimal server: one thread per connection, a fixed answer to every frame.
class MinimalServer {
public:
    explicit MinimalServer(std::string answer) : answer_(frame(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 256) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            std::perror("minimal server");
            std::exit(2);
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                std::lock_guard<std::mutex> lock(mutex_);
                fds_.push_back(fd);
                workers_.emplace_back([this, fd] {
                    std::string text;
                    while (readFrame(fd, text) && writeAll(fd, answer_)) {
                    }
                });
            }
        });
    }
    ~MinimalServer() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        for (auto& worker : workers_) worker.join();
        for (int fd : fds_) ::close(fd);
    }
    unsigned short port() const { return port_; }

private:
    const std::string answer_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> workers_;
};

int runFlood(unsigned short port, long pid, unsigned flooders, int seconds, int after,
             const std::string& request, const std::string& marker) {
    const std::string one = frame(request);
    std::string burst;
    while (burst.size() < 64 * 1024) burst += one;

    std::atomic<bool> stop{false};
    std::atomic<unsigned long long> sentBytes{0};
    std::atomic<unsigned> reconnects{0};
    // Each flooder's current socket; one the program drops is replaced at once.
    std::vector<std::atomic<int>> fds(flooders);
    for (auto& fd : fds) {
        fd = connectTo(port);
        if (fd < 0) {
            std::perror("flooder connect");
            return 2;
        }
    }
    std::vector<std::thread> threads;
    for (auto& fd : fds)
        threads.emplace_back([&, &slot = fd] {
            while (!stop) {
                const ssize_t n = ::send(slot, burst.data(), burst.size(), MSG_NOSIGNAL);
                if (n > 0) {
                    sentBytes += static_cast<unsigned long long>(n);
                    continue;
                }
                if (stop) break;
                const int fresh = connectTo(port);
                ::close(slot.exchange(fresh));
                ++reconnects;
                if (fresh < 0) break;
            }
        });

    // The probe: one request every 50 ms, the slowest answer of each second kept (an
    // answer still awaited counts with its wait so far).
    std::mutex mutex;
    double slowest = 0;
    unsigned answered = 0;
    bool waiting = false;
    Clock::time_point asked;
    std::atomic<bool> probeStop{false};
    std::atomic<bool> probeFailed{false};
    const int probeFd = connectTo(port);
    std::thread probe([&] {
        const int fd = probeFd;
        if (fd < 0) {
            probeFailed = true;
            return;
        }
        while (!probeStop) {
            const auto start = Clock::now();
            {
                std::lock_guard<std::mutex> lock(mutex);
                waiting = true;
                asked = start;
            }
            if (!roundTrip(fd, one, marker)) {
                if (!probeStop) probeFailed = true;
                break;
            }
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            {
                std::lock_guard<std::mutex> lock(mutex);
                waiting = false;
                slowest = std::max(slowest, ms);
                ++answered;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    const long idle = residentKiB(pid);
    std::printf("idle_rss_mib %.1f\n", idle / 1024.0);
    std::printf("%5s %9s %10s %12s %8s %s\n", "t_s", "rss_mib", "sent_mib", "probe_max_ms", "answers", "phase");
    long peak = idle;
    double worstFlood = 0, worstAfter = 0;
    unsigned zeroSeconds = 0;
    for (int t = 1; t <= seconds + after; ++t) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (t == seconds + 1) {
            stop = true;
            for (auto& fd : fds) ::shutdown(fd, SHUT_RDWR);
        }
        double worst;
        unsigned count;
        {
            std::lock_guard<std::mutex> lock(mutex);
            worst = slowest;
            if (waiting)
                worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
            count = answered;
            slowest = 0;
            answered = 0;
        }
        if (count == 0) ++zeroSeconds;
        const long rss = residentKiB(pid);
        peak = std::max(peak, rss);
        const bool flooding = t <= seconds;
        (flooding ? worstFlood : worstAfter) = std::max(flooding ? worstFlood : worstAfter, worst);
        std::printf("%5d %9.1f %10.1f %12.1f %8u %s\n", t, rss / 1024.0, sentBytes.load() / 1048576.0,
                    worst, count, flooding ? "flood" : "after");
        std::fflush(stdout);
    }
    probeStop = true;
    // A probe still waiting for its answer is woken by ending its connection.
    ::shutdown(probeFd, SHUT_RDWR);
    probe.join();
    for (auto& thread : threads) thread.join();
    for (auto& fd : fds) ::close(fd);
    if (probeFd >= 0) ::close(probeFd);
    std::printf("summary idle_rss_mib %.1f peak_rss_mib %.1f growth_mib %.1f probe_max_ms_flood %.1f "
                "probe_max_ms_after %.1f seconds_without_answer %u probe_failed %d flooder_reconnects %u\n",
                idle / 1024.0, peak / 1024.0, (peak - idle) / 1024.0, worstFlood, worstAfter,
                zeroSeconds, probeFailed ? 1 : 0, reconnects.load());
    return 0;
}

bool bounded(unsigned clients, int seconds) {
    if (clients == 0 || clients > MAX_CLIENTS || seconds <= 0 || seconds > MAX_SECONDS) {
        std::fprintf(stderr, "clients must be 1-%u and seconds 1-%d\n", MAX_CLIENTS, MAX_SECONDS);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "rtt" && argc == 7) {
        const unsigned clients = std::atoi(argv[3]);
        const int seconds = std::atoi(argv[4]);
        if (!bounded(clients, seconds)) return 2;
        return runClients(static_cast<unsigned short>(std::atoi(argv[2])), clients, seconds, argv[5], argv[6]);
    }
    if (mode == "minimal" && argc == 6) {
        const unsigned clients = std::atoi(argv[2]);
        const int seconds = std::atoi(argv[3]);
        if (!bounded(clients, seconds)) return 2;
        MinimalServer server(argv[5]);
        return runClients(server.port(), clients, seconds, argv[4], "");
    }
    if (mode == "flood" && argc == 9) {
        const unsigned flooders = std::atoi(argv[4]);
        const int seconds = std::atoi(argv[5]);
        const int after = std::atoi(argv[6]);
        if (!bounded(flooders, seconds) || !bounded(1, after)) return 2;
        return runFlood(static_cast<unsigned short>(std::atoi(argv[2])), std::atol(argv[3]), flooders,
                        seconds, after, argv[7], argv[8]);
    }
    std::fprintf(stderr,
                 "usage: AppLoad rtt PORT CLIENTS SECONDS REQUEST MARKER\n"
                 "       AppLoad minimal CLIENTS SECONDS REQUEST ANSWER\n"
                 "       AppLoad flood PORT PID FLOODERS SECONDS AFTER REQUEST MARKER\n");
    return 2;
}
