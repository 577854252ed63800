/*
 * Prepares and drives a complete Root inside the test process. A test stores a configuration with
 * free ports, runs Root on a thread of its own, and then learns the ports really in use by polling
 * until the stored configuration, the web server and the kernel's socket table agree. Stopping
 * ends Root, joins its thread and only then destroys it.
 */
#include "RunningRoot.h"

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "FreePort.h"
#include "Ruvel/WebServer/WebServer.h"
#include "app/Root.h"
#include "core/ApplicationContext.h"

namespace ServerTest {

StoredPorts storeFreePorts(const std::string& programData, const std::string& chartPath) {
    StoredPorts ports;
    ports.web = TestSupport::freePort();
    ports.app = TestSupport::freePort();
    const std::string folder = programData + "/Vexa/Stavolo";
    std::filesystem::create_directories(folder);
    std::string application = "\"port\":\"" + std::to_string(ports.app) + "\"";
    if (!chartPath.empty()) application += ",\"base_chart_path\":\"" + chartPath + "\"";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the ports are returned.
    std::ofstream(folder + "/sys.config")
        << "{\"WebServer\":{\"port\":\"" + std::to_string(ports.web) + "\"},\"Application\":{" +
               application + "}}";
    return ports;
}

namespace {

// True when a socket listens on 127.0.0.1:port (read from the kernel's table, so that no
// probe connection reaches the program).
bool listensOnLoopback(unsigned short port) {
    std::ifstream table("/proc/net/tcp");
    char local[16];
    // The table shows address and port in hexadecimal, the address with its bytes reversed on a
    // little-endian machine: port 8080 gives "0100007F:1F90". State 0A, tested below, is a
    // listening socket.
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        if (address == local && state == "0A") return true;
    }
    return false;
}

}  // namespace

StoredPorts waitForOwnPorts(unsigned long timeoutMs) {
    PersistentConfiguration& persistent =
        ApplicationContext::getInstance().getConfiguration().getPersistentConfiguration();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // Root stores the ports it chose before it starts the web server, and starts the
        // application server after the web server.
        const unsigned short listening = Ruvel::WebServer::WebServer::instance().getListeningPort();
        if (listening != 0 && persistent.getWebPort() == listening &&
            listensOnLoopback(static_cast<unsigned short>(persistent.getAppPort()))) {
            StoredPorts ports;
            ports.web = listening;
            ports.app = static_cast<unsigned short>(persistent.getAppPort());
            return ports;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return StoredPorts();
}

RootThread::RootThread() = default;

RootThread::~RootThread() { stop(); }

void RootThread::start() {
    root_ = std::make_unique<Root>();
    running_ = std::thread([this] {
        try {
            root_->start();
        } catch (const std::exception& e) {
            // An exception leaving the thread's function would end the whole process, so it
            // becomes a test failure here.
            ADD_FAILURE() << "start failed: " << e.what();
        }
    });
}

void RootThread::stop() {
    // Root must be told to stop before the join, which waits for start() to return. The two
    // conditions make a call before start() or a second call harmless.
    if (root_) root_->stop();
    if (running_.joinable()) running_.join();
    root_.reset();
}

}  // namespace ServerTest
