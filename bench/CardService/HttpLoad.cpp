// A loopback HTTP load generator for the service benchmark (card_service_bench.py): each
// client thread sends GET requests on a new connection each (keep-alive is off, as in the
// browser pages) and reads to the server's close.
//
// Usage: HttpLoad PORT CLIENTS SECONDS PATH...
// Prints one JSON line per path, the paths run one after another:
// {"path":..., "requests_per_second":..., "p50_ms":..., "p99_ms":..., "failures":...,
//  "bytes":...}  where bytes is the size of the last answer.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackRoundTrip.h"

namespace {

using Clock = std::chrono::steady_clock;

// One request on a new connection, read to the close; the answer's size, 0 on failure.
size_t roundTrip(unsigned short port, const std::string& request) {
    return BenchSupport::loopbackRoundTrip(port, request).value_or(0);
}

void run(unsigned short port, const std::string& path, int clients, double seconds) {
    const std::string self = "127.0.0.1:" + std::to_string(port);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + self +
                                "\r\nReferer: http://" + self + "/Index.html\r\n\r\n";
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::atomic<unsigned long> failures{0};
    std::atomic<size_t> lastSize{0};
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            while (Clock::now() < end) {
                const Clock::time_point t0 = Clock::now();
                const size_t size = roundTrip(port, request);
                if (size == 0) ++failures;
                else lastSize = size;
                latencies[static_cast<size_t>(c)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        });
    }
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    const double p50 = all.empty() ? 0 : all[all.size() / 2];
    const double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    std::printf("{\"path\":\"%s\",\"requests_per_second\":%.1f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,"
                "\"failures\":%lu,\"bytes\":%zu}\n",
                path.c_str(), static_cast<double>(all.size()) / elapsed, p50, p99,
                failures.load(), lastSize.load());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: HttpLoad PORT CLIENTS SECONDS PATH...\n");
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const int clients = std::atoi(argv[2]);
    const double seconds = std::atof(argv[3]);
    for (int i = 4; i < argc; ++i) run(port, argv[i], clients, seconds);
    return 0;
}
