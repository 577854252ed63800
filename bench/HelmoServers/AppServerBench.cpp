// Message round trips through the application server beside a minimal server with the same
// framing, in the same run. Ours: the real acceptor, connection manager, ServerCommunicator,
// MessageDispatcher (JSON parse, event) and a listener that answers through
// Communicator::send. The minimal server: one thread per connection that reads a frame and
// writes one back. N clients each send a message and wait for its answer, in a loop.
//
// Usage: AppServerBench [clients, default 50] [seconds per case, default 3] [runs, default 3]
//                       [ours|minimal: run only that server, to profile it]
// Prints each run and the median of the runs; the ratio is ours / minimal.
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Kavel/EventManager.h"
#include "Loopback.h"
#include "Pexo/Logger.h"
#include "Tessan/Framing.h"
#include "Tessan/TCPAcceptor.h"
#include "core/ApplicationContext.h"
#include "platform/Server_T.h"
#include "servers/ProtocolMessage.h"
#include "servers/ServerCommunicator.h"

namespace {

using Clock = std::chrono::steady_clock;

// The "mid" value is what the dispatcher turns into an event, so it must equal the name
// EchoListener is registered under. The minimal server never looks at this text; it only reads the
// frame to its end.
const char REQUEST[] = "{\"mid\":\"echo\",\"data\":\"0123456789abcdef0123456789abcdef\"}";
const char ANSWER[] = "{\"mid\":\"echo_rsp\",\"result\":{\"status\":\"success\"}}\n";

// recv may hand over fewer bytes than asked, so the loop keeps reading at the offset reached until
// size bytes are in. A result of 0 (the peer closed) or -1 gives false, and the buffer may then be
// partly filled.
bool readFully(int fd, char* buffer, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::recv(fd, buffer + done, size - done, 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads the fixed-size header first, takes the body length from it, then reads exactly that many
// bytes. A frame without a body succeeds with an empty text. The kind is decoded but not checked.
// Callers reuse one string across calls, so its capacity is kept between frames.
bool readFrame(int fd, std::string& text) {
    unsigned char header[Tessan::Framing::HEADER_SIZE];
    if (!readFully(fd, reinterpret_cast<char*>(header), sizeof header)) return false;
    int32_t kind = 0;
    uint32_t length = 0;
    Tessan::Framing::decodeHeader(header, kind, length);
    text.resize(length);
    return length == 0 || readFully(fd, &text[0], length);
}

// One send call on a blocking socket; a short count is treated as a failure, not continued.
// MSG_NOSIGNAL turns a write to a closed connection into an error result, where SIGPIPE would end
// the whole benchmark.
bool sendAll(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

int connectTo(unsigned short port) {
    const int fd = TestSupport::connectLoopback(port);
    if (fd < 0) return -1;
    // Without TCP_NODELAY the kernel may hold back a small frame while earlier data is
    // unacknowledged, and the latencies would show that delay instead of the server's work.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Answers every "echo" message through the communicator, on the connection's thread.
class EchoListener : public Kavel::EventListener {
public:
    explicit EchoListener(Communicator* communicator)
        : Kavel::EventListener("echo"), communicator_(communicator) {}
    void execute(Kavel::Event& event) override {
        // The cast gives null for an event of another type, which is then ignored. The connection
        // id taken from the message is what sends the answer back to the client that asked.
        auto* message = dynamic_cast<ProtocolMessages::ProtocolMessage*>(&event);
        if (message)
            communicator_->send(message->getConnectionId(), Tessan::Message(Tessan::Message::KIND_PROTOCOL, ANSWER));
    }

private:
    // Not owned; main declares the communicator before the listener, so it outlives it.
    Communicator* communicator_;
};

// One thread per connection: reads a frame, writes the answer frame.
class MinimalServer {
public:
    // The socket is bound and listening before the acceptor thread starts, so a client may connect
    // as soon as the constructor returns.
    MinimalServer() {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname
        // below reads back which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listenFd_, SOMAXCONN);
        socklen_t length = sizeof address;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                // Blocks until a client comes. The destructor's shutdown of the listening socket
                // makes accept fail, and that ends this thread.
                const int fd = ::accept(listenFd_, nullptr, nullptr);
                if (fd < 0) return;
                // Only the acceptor thread touches fds_ and workers_ while it runs, and the
                // destructor reads them after joining it, so they need no lock. Entries stay until
                // the destructor, also for clients that have left.
                fds_.push_back(fd);
                workers_.emplace_back([fd] {
                    // Encoded once per connection, so the loop below costs only the reads and
                    // writes.
                    const std::string answer = Tessan::Framing::encode(1, ANSWER);
                    std::string text;
                    while (readFrame(fd, text) && sendAll(fd, answer)) {
                    }
                });
            }
        });
    }
    ~MinimalServer() {
        ::shutdown(listenFd_, SHUT_RDWR);
        ::close(listenFd_);
        // After this join no further connection can be added, so the loops below see every
        // descriptor and every worker.
        acceptor_.join();
        // A worker may be blocked in recv; the shutdown makes that call return, readFrame fails
        // and the worker's loop ends. The descriptors are closed only after the joins, so that no
        // number can be reused while a worker still holds it.
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        for (auto& worker : workers_) worker.join();
        for (int fd : fds_) ::close(fd);
    }
    unsigned short port() const { return port_; }

private:
    int listenFd_ = -1;
    unsigned short port_ = 0;
    std::thread acceptor_;
    std::vector<int> fds_;
    std::vector<std::thread> workers_;
};

// A default Result, all zeros, also stands for a server left out by the fourth argument.
struct Result {
    double messagesPerSecond = 0;
    double p50Ms = 0, p99Ms = 0;
    // Counts clients, not messages: a client stops at its first failure, so the value is at most
    // the number of clients.
    unsigned long failures = 0;
};

// greeting: frames the server sends first, skipped before the clock starts.
Result run(unsigned short port, int clients, double seconds, int greeting) {
    // Sized before the threads start and never resized, so each client can append to its own
    // vector without a lock.
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::atomic<unsigned long> failures{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // Not atomic: it is written before go is set and read only after go was seen true, and that
    // order makes the value visible to the clients.
    Clock::time_point end;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            const int fd = connectTo(port);
            std::string text;
            bool ok = fd >= 0;
            for (int i = 0; ok && i < greeting; ++i) ok = readFrame(fd, text);
            // Counted even when the connection or the greeting failed; otherwise the wait for all
            // clients to be ready would never end.
            ++ready;
            while (!go) std::this_thread::yield();
            const std::string frame = Tessan::Framing::encode(1, REQUEST);
            auto& mine = latencies[static_cast<size_t>(c)];
            // The deadline is checked only between round trips, so the last one may finish after
            // it.
            while (ok && Clock::now() < end) {
                const Clock::time_point start = Clock::now();
                ok = sendAll(fd, frame) && readFrame(fd, text);
                if (ok) mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
            if (!ok) ++failures;
            if (fd >= 0) ::close(fd);
        });
    }
    while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The clock starts once every client is connected and past its greeting, so connection set-up
    // is not part of the rate.
    const Clock::time_point started = Clock::now();
    end = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (auto& t : threads) t.join();
    // Taken after the joins, so the time of round trips that ran past the deadline is counted
    // along with their messages.
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Result result;
    result.failures = failures;
    if (all.empty()) return result;
    result.messagesPerSecond = static_cast<double>(all.size()) / elapsed;
    // The upper middle for an even count: 200 samples give index 100 here and index 198 for the
    // 99th percentile.
    result.p50Ms = all[all.size() / 2];
    result.p99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return result;
}

// Takes a copy, so the caller's run order is kept. The list must not be empty. Three runs give
// index 1, the middle; four give index 2, the upper of the two middle values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int clients = argc > 1 ? std::atoi(argv[1]) : 50;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    // Any value other than "ours" or "minimal" runs both servers.
    const std::string only = argc > 4 ? argv[4] : "";
    // The service's default level: traffic lines (level 1) are not written.
    Pexo::Logger::instance().setMinLevel(3);

    Kavel::EventManager manager(false);
    Tessan::Server_T<Tessan::TCPAcceptor> server;
    ServerCommunicator communicator(&manager, &server);
    ApplicationContext::getInstance().setCommunicator(&communicator);
    EchoListener echo(&communicator);
    manager.addEventListener("echo", &echo);
    server.setOption("listening_address", "127.0.0.1");
    // Port 0 lets the kernel choose, so the real port can be asked for only after listen().
    server.setOption("listening_port", "0");
    server.getAcceptor().listen();
    const unsigned short ours = server.getAcceptor().getPort();
    server.start();
    MinimalServer minimal;

    std::printf("%d clients, %.1f s per case, message round trips\n", clients, seconds);
    std::printf("%-4s %-8s %12s %9s %9s %9s\n", "run", "server", "messages/s", "p50 ms", "p99 ms", "failures");
    std::vector<double> rates[2], p99s[2], ratios;
    for (int r = 0; r < runs; ++r) {
        // The elements of a braced list are evaluated in order, so one server's run is over before
        // the other's begins. The last argument is the number of greeting frames: 4 from ours,
        // none from the minimal server. Too low a number would make leftover greetings count as
        // answers.
        const Result results[2] = {only == "minimal" ? Result() : run(ours, clients, seconds, 4),
                                   only == "ours" ? Result() : run(minimal.port(), clients, seconds, 0)};
        const char* names[2] = {"ours", "minimal"};
        for (int s = 0; s < 2; ++s) {
            std::printf("%-4d %-8s %12.0f %9.3f %9.3f %9lu\n", r + 1, names[s], results[s].messagesPerSecond,
                        results[s].p50Ms, results[s].p99Ms, results[s].failures);
            rates[s].push_back(results[s].messagesPerSecond);
            p99s[s].push_back(results[s].p99Ms);
        }
        // The ratio is formed within each run, and the median is taken over these ratios, so it
        // need not equal the quotient of the two median rates. It is 0 when the minimal server was
        // left out.
        ratios.push_back(results[1].messagesPerSecond > 0
                             ? results[0].messagesPerSecond / results[1].messagesPerSecond
                             : 0.0);
    }
    std::printf("median: ours %.0f messages/s (p99 %.3f ms), minimal %.0f messages/s (p99 %.3f ms), "
                "ours/minimal %.2f\n",
                median(rates[0]), median(p99s[0]), median(rates[1]), median(p99s[1]), median(ratios));
    // The server is stopped while the communicator is still set in the context. The context holds
    // the address of a local variable, so it is cleared before main returns.
    server.stop();
    ApplicationContext::getInstance().setCommunicator(nullptr);
    return 0;
}
