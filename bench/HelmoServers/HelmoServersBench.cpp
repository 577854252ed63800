// Command round trips through the web front (browser request -> WebServerEvent -> a
// listener that answers at once -> WebResponseEvent -> JSONP answer), beside the web server
// serving a static file, in the same run, with 1 and 32 concurrent clients. Each request
// uses a new loopback connection, as the browser pages do (keep-alive is off).
//
// Usage: HelmoServersBench [seconds per case, default 2]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Kavel/EventManager.h"
#include "LoopbackRoundTrip.h"
#include "Ruvel/WebServer/WebServer.h"
#include "servers/WebResponseEvent.h"
#include "servers/WebServerEventHandler.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers every "NEW_REQUEST.ping" at once, in the pushing thread.
class PingListener : public Kavel::EventListener {
public:
    explicit PingListener(Kavel::EventManager* manager)
        : Kavel::EventListener("ping"), manager_(manager) {}
    void execute(Kavel::Event& event) override {
        // The answer carries the id of the request event, which ties it to the browser request
        // that is waiting for it.
        manager_->pushEvent(new WebResponseEvent("{\"status\":\"success\"}\n", event.getID()));
    }

private:
    // Not owned; main declares the manager before this listener, so it is destroyed later.
    Kavel::EventManager* manager_;
};

// One request on a new connection, read to the server's close; false on any failure.
bool roundTrip(unsigned short port, const std::string& request, size_t expectedMin) {
    // The result is tested before it is read, so a failed connection gives false. An answer
    // shorter than expectedMin also counts as a failure, which catches a connection cut off early.
    const auto answered = BenchSupport::loopbackRoundTrip(port, request);
    return answered && *answered >= expectedMin;
}

struct Result {
    double requestsPerSecond = 0;
    double meanMs = 0, p50Ms = 0, p99Ms = 0;
    unsigned long failures = 0;
};

// Each client thread repeats whole requests, one at a time, until a common deadline. The threads
// start inside the timed stretch, without a common start signal.
Result run(unsigned short port, const std::string& request, size_t expectedMin, int clients,
           double seconds) {
    // One vector per client, sized before the threads start, so the clients append without a lock;
    // only the failure count is shared, and it is atomic.
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::atomic<unsigned long> failures{0};
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    Clock::time_point started = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            while (Clock::now() < end) {
                Clock::time_point t0 = Clock::now();
                // A failed request raises the failure count and its time is still recorded below,
                // so the rate and the percentiles cover failed requests too. Read them together
                // with the failures column.
                if (!roundTrip(port, request, expectedMin)) ++failures;
                latencies[static_cast<size_t>(c)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        });
    }
    for (auto& t : threads) t.join();
    // Measured after the joins, because a request begun just before the deadline is still finished
    // and counted.
    double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Result result;
    result.failures = failures;
    // Nothing is recorded when the deadline has already passed as the threads start, for example
    // with 0 seconds; the mean and the percentiles would then have no sample to use.
    if (all.empty()) return result;
    double sum = 0;
    for (double v : all) sum += v;
    result.requestsPerSecond = static_cast<double>(all.size()) / elapsed;
    result.meanMs = sum / static_cast<double>(all.size());
    // With 200 samples the median is index 100 and the 99th percentile index 198 of the sorted
    // times.
    result.p50Ms = all[all.size() / 2];
    result.p99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/helmo-servers-bench-XXXXXX";
    std::string root = ::mkdtemp(pattern);
    // A static script about the size of a command answer.
    std::ofstream(root + "/static.js") << "cb([{\"status\":\"success\"},])";

    Kavel::EventManager manager(false);
    auto& server = Ruvel::WebServer::WebServer::instance();
    // The two registrations below close the circle: the ping listener gets the request event and
    // pushes a WebResponseEvent, and the handler gets that event to answer the browser. Both are
    // in place before the server starts, so no request can come before its listener.
    WebServerEventHandler handler(&server);
    handler.setEventManager(&manager);
    manager.addEventListener(WebResponseEvent::TYPE, &handler);
    PingListener ping(&manager);
    manager.addEventListener("NEW_REQUEST.ping", &ping);

    // Port 0 asks for any free port; the real one is read after waitListening has succeeded.
    server.setOption("listening_ports", "0");
    server.setOption("document_root", root);
    server.start();
    if (!server.waitListening(10000)) {
        std::fprintf(stderr, "web server did not start\n");
        return 1;
    }
    const unsigned short port = server.getListeningPort();
    const std::string self = "127.0.0.1:" + std::to_string(port);
    // The empty line at the end closes the request head, so both requests below are complete as
    // soon as these headers are appended.
    const std::string headers = "Host: " + self + "\r\nReferer: http://" + self + "/Index.html\r\n\r\n";
    const std::string command = "GET /dvcmd/ping?callback=cb HTTP/1.1\r\n" + headers;
    const std::string file = "GET /static.js HTTP/1.1\r\n" + headers;
    // The least a good command answer can hold: the fixed header and the 27 characters of the
    // JSONP call. The comparison in roundTrip is "at least", so a few extra characters, such as a
    // line end, do no harm.
    const size_t commandAnswerSize = std::string(WebServerEventHandler::JSONP_HEADER).size() +
                                     std::string("cb([{\"status\":\"success\"},])").size();

    std::printf("%-8s %-8s %12s %10s %10s %10s %9s\n", "case", "clients", "requests/s", "mean ms",
                "p50 ms", "p99 ms", "failures");
    for (int clients : {1, 32}) {
        // The two cases run one after the other with the same number of clients, so they do not
        // compete for the processor and their ratio compares like with like.
        Result commandResult = run(port, command, commandAnswerSize, clients, seconds);
        // The script itself is 27 bytes long, so 100 bytes are reached only when response headers
        // came with it.
        Result fileResult = run(port, file, 100, clients, seconds);
        for (const auto& row : {std::make_pair("command", commandResult),
                                std::make_pair("static", fileResult)}) {
            std::printf("%-8s %-8d %12.0f %10.3f %10.3f %10.3f %9lu\n", row.first, clients,
                        row.second.requestsPerSecond, row.second.meanMs, row.second.p50Ms,
                        row.second.p99Ms, row.second.failures);
        }
        // Command rate over static rate: 8000 against 10000 requests/s prints 0.80. It is 0 when
        // the static case completed nothing.
        std::printf("%-8s %-8d %12.2f\n", "ratio", clients,
                    fileResult.requestsPerSecond > 0
                        ? commandResult.requestsPerSecond / fileResult.requestsPerSecond
                        : 0.0);
    }
    // The server is stopped before the handler is taken out of the manager, and the folder it
    // serves from is deleted last.
    server.stop();
    manager.removeEventListener(&handler);
    // With an error code, remove_all reports a failed clean-up here instead of throwing, and the
    // benchmark still ends normally.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
