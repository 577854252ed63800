/*
 * Starts and stops the program's Root inside the test process and tells tests which ports it uses.
 * storeFreePorts() has to write sys.config before RootThread starts, and waitForOwnPorts() then
 * polls until the web server listens on the stored port.
 */
#include "RunningRoot.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "FreePort.h"
#include "Ruvel/WebServer/WebServer.h"
#include "core/ApplicationContext.h"
#include "core/Root.h"

namespace ServerTest {

// Ports are written as JSON strings, and the chart path only when one is given. The temporary
// stream closes at the end of its statement, so the file is complete on return.
StoredPorts storeFreePorts(const std::string& programData, const std::string& chartPath) {
    StoredPorts ports;
    ports.web = TestSupport::freePort();
    ports.app = TestSupport::freePort();
    while (ports.app == ports.web) ports.app = TestSupport::freePort();
    const std::string folder = programData + "/Vexa/Stavolo";
    std::filesystem::create_directories(folder);
    std::string application = "\"port\":\"" + std::to_string(ports.app) + "\"";
    if (!chartPath.empty()) application += ",\"base_chart_path\":\"" + chartPath + "\"";
    std::ofstream(folder + "/sys.config")
        << "{\"WebServer\":{\"port\":\"" + std::to_string(ports.web) + "\"},\"Application\":{" +
               application + "}}";
    return ports;
}

// Returns a default StoredPorts on timeout, so callers have to check the result.
StoredPorts waitForOwnPorts(unsigned long timeoutMs) {
    PersistentConfiguration& persistent =
        ApplicationContext::getInstance().getConfiguration().getPersistentConfiguration();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // Root stores the ports it chose before it starts the web server.
        const unsigned short listening = Ruvel::WebServer::WebServer::instance().getListeningPort();
        // A listening port of 0 means the server is not up yet. Requiring it to equal the stored
        // port ensures that both ports returned belong to this run's choice.
        if (listening != 0 && persistent.getWebPort() == listening) {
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

// Destroying a thread that is still joinable would end the process, so the destructor always goes
// through stop().
RootThread::~RootThread() { stop(); }

void RootThread::start() {
    root_ = std::make_unique<Root>();
    running_ = std::thread([this] {
        try {
            root_->start();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "start failed: " << e.what();
        }
    });
}

// Stops Root, joins, and only then destroys it, because the thread is still using root_. Repeated
// calls do nothing.
void RootThread::stop() {
    if (root_) root_->stop();
    if (running_.joinable()) running_.join();
    root_.reset();
}

}  // namespace ServerTest
