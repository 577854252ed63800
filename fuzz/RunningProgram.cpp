#include "RunningProgram.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "FreePort.h"
#include "FuzzSupport.h"
#include "Loopback.h"
#include "Ruvel/WebServer/WebServer.h"
#include "Drovane/Root.h"
#include "app/Root.h"
#include "core/ApplicationContext.h"

namespace FuzzSupport {

namespace {

bool accepts(unsigned short port) {
    const int fd = TestSupport::connectLoopback(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

Root* program = nullptr;
std::thread running;
std::thread::id starter;

// Stops the program as the service stop does: Root, then the core library's threads.
void stop() {
    if (!program || std::this_thread::get_id() != starter) return;
    program->stop();
    running.join();
    delete program;
    program = nullptr;
    Drovane::Root::shutdown();
}

Ports start() {
    const std::string root = tempFolder() + "/program";
    const std::string data = root + "/Vexa/Stavolo";
    std::filesystem::create_directories(data);
    // No card is ever found: card commands end in their error answers, and nothing
    // outside the data folder is touched.
    writeFile(root + "/drives", "");
    ::setenv("VEXA_DRIVE_TABLE", (root + "/drives").c_str(), 1);
    ::setenv("PROGRAMDATA", root.c_str(), 1);
    ::unsetenv("KORDO_USB_SIM");
    ::unsetenv("DROVANE_JOURNAL");
    // Each call reserves a port of its own, so the two differ.
    const unsigned short web = TestSupport::freePort(), app = TestSupport::freePort();
    writeFile(data + "/sys.config", "{\"WebServer\":{\"port\":\"" + std::to_string(web) +
                                        "\"},\"Application\":{\"port\":\"" + std::to_string(app) +
                                        "\",\"base_chart_path\":\"" + root + "/charts\"}}");

    starter = std::this_thread::get_id();
    program = new Root();
    running = std::thread([] {
        try {
            program->start();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "The program did not start: %s\n", e.what());
            std::abort();
        }
    });

    PersistentConfiguration& persistent =
        ApplicationContext::getInstance().getConfiguration().getPersistentConfiguration();
    for (int i = 0; i < 3000; ++i) {
        // The program stores the ports it chose before it starts the web server.
        const unsigned short listening = Ruvel::WebServer::WebServer::instance().getListeningPort();
        const auto stored = static_cast<unsigned short>(persistent.getAppPort());
        if (listening != 0 && persistent.getWebPort() == listening && stored != 0 && accepts(stored)) {
            Ports ports;
            ports.web = listening;
            ports.app = stored;
            return ports;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "The program's servers did not start listening\n");
    std::abort();
}

}  // namespace

const Ports& runningProgram() {
    static const Ports ports = start();
    return ports;
}

std::string exchange(unsigned short port, const std::string& bytes) {
    const int fd = TestSupport::connectLoopback(port);
    if (fd < 0) {
        std::perror("connect");
        std::abort();
    }
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;  // the fuzzer's timer
        if (n <= 0) break;  // the program closed the connection: it read enough
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

}  // namespace FuzzSupport

// libFuzzer ends a run with exit(). The program's threads must be stopped before the
// process's static objects go (an atexit handler would run after the statics created
// while fuzzing), so exit itself stops them first and then does the real exit.
extern "C" void exit(int status) noexcept {
    FuzzSupport::stop();
    using Exit = void (*)(int);
    static const auto real = reinterpret_cast<Exit>(::dlsym(RTLD_NEXT, "exit"));
    real(status);
    __builtin_unreachable();
}
