#include "RunningRoot.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "FreePort.h"
#include "core/Root.h"

namespace ServerTest {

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

RootThread::RootThread() = default;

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

void RootThread::stop() {
    if (root_) root_->stop();
    if (running_.joinable()) running_.join();
    root_.reset();
}

}  // namespace ServerTest
