// Throughput of the event layer and of one loopback web request through the web server.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "Kavel/EventManager.h"
#include "Ruvel/WebServer/WebServer.h"

namespace {

class CountingListener : public Kavel::EventListener {
public:
    CountingListener() : Kavel::EventListener("counter") {}
    void execute(Kavel::Event&) override { ++count; }
    unsigned long count = 0;
};

// Events pushed through a manager that delivers in the pushing thread; the argument is
// the number of listeners bound to the type.
void BM_EventDelivery(benchmark::State& state) {
    Kavel::EventManager manager(false);
    std::vector<CountingListener> listeners(static_cast<size_t>(state.range(0)));
    for (auto& listener : listeners) manager.addEventListener("WebResponseEvent", &listener);
    // Unrelated bindings, as a running program has them.
    CountingListener other;
    for (int i = 0; i < 50; ++i) manager.addEventListener("Other" + std::to_string(i), &other);
    for (auto _ : state) manager.pushEvent(new Kavel::Event("WebResponseEvent"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventDelivery)->Arg(1)->Arg(4);

class ImmediateHandler : public Ruvel::WebServer::WebEventHandler {
public:
    bool onIncomingRequest(Ruvel::WebServer::WebRequestEvent&, Ruvel::WebServer::WebConnection& connection) override {
        connection.outText(
            "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\n"
            "Access-Control-Allow-Headers: X-Requested-With,Content-Type\r\n\r\n{\"status\":\"success\"}");
        return true;
    }
};

// One command request on a new connection, answered at once by the handler, read to the
// server's close.
void BM_WebRoundTrip(benchmark::State& state) {
    auto& server = Ruvel::WebServer::WebServer::instance();
    ImmediateHandler handler;
    server.registerWebEventHandler(&handler);
    server.setOption("listening_ports", "0");
    server.start();
    if (!server.waitListening(10000)) {
        state.SkipWithError("web server did not start");
        server.stop();
        return;
    }
    const unsigned short port = server.getListeningPort();
    const std::string request = "GET /dvcmd/kordooperationprogress?operationCode=t1&callback=cb HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) + "\r\n\r\n";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char buffer[4096];
    for (auto _ : state) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            ::close(fd);
            state.SkipWithError("request failed");
            break;
        }
        size_t total = 0;
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) total += static_cast<size_t>(n);
        ::close(fd);
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations());
    server.stop();
    server.unregisterWebEventHandler(&handler);
}
BENCHMARK(BM_WebRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
