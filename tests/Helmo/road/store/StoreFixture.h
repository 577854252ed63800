// The running main program for the chart-store tests: Root with the real web server and
// application server on loopback ports and the core library stand-in answering from a
// test catalogue (a temporary store folder with real chart files), started once per test
// process in a temporary data folder with the request journal. Browser commands go over
// HTTP as the program's own pages send them; client applications are real TCP clients.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RunningRoot.h"
#include "ServerTestSupport.h"

namespace StoreTest {

using Json = nlohmann::json;

class RunningProgram : public ::testing::Environment {
public:
    // pluginPath: the card plug-in the core library loads ("": none).
    explicit RunningProgram(std::string pluginPath = std::string());
    ~RunningProgram() override;

    void SetUp() override;
    void TearDown() override;

    static RunningProgram& instance();
    unsigned short webPort() const { return webPort_; }
    unsigned short appPort() const { return appPort_; }
    const std::string& folder() const { return data_->path(); }
    std::string storeFolder() const { return data_->path() + "/store"; }
    // Where downloads land: the base chart path's "CHARTS" folder.
    std::string downloadFolder() const { return data_->path() + "/charts/CHARTS"; }
    // The SD card in the drive table (a removable drive; its root is its device id).
    std::string cardRoot() const { return data_->path() + "/card"; }

    // The test catalogue, with extra members merged in (e.g. {"errors": {...}}) and extra
    // products after its own.
    void writeCatalogue(const Json& extra = Json::object(), const Json& products = Json::array());
    // Writes a store file of the catalogue (below its "files" folder).
    void writeStoreFile(const std::string& name, std::size_t bytes, char fill);

    // How long the core library waits for a chart release in these tests.
    static constexpr int RELEASE_TIMEOUT_MS = 8000;

private:
    std::string pluginPath_;
    std::unique_ptr<ServerTest::TempDir> data_;
    ServerTest::RootThread program_;
    unsigned short webPort_ = 0;
    unsigned short appPort_ = 0;
};

// The whole HTTP answer of a GET from the program's own page.
std::string command(const std::string& target);
// Its body, the JSON document the browser gets.
std::string commandBody(const std::string& target);

// Journal entries (one submitted request each), in order.
std::vector<Json> journal();
// Entries of tag after the first `from` lines; waits up to timeoutMs for at least count.
std::vector<Json> journalAfter(std::size_t from, const std::string& tag, std::size_t count = 1,
                               int timeoutMs = 20000);

// A client application: connects, collects every message it gets on a thread of its own.
class AppClient {
public:
    AppClient();
    ~AppClient();
    AppClient(const AppClient&) = delete;
    AppClient& operator=(const AppClient&) = delete;

    bool send(const std::string& json);
    // The received messages whose "mid" is mid, in order.
    std::vector<Json> messages(const std::string& mid) const;
    // Waits until count messages of mid have arrived; those messages.
    std::vector<Json> waitFor(const std::string& mid, std::size_t count = 1,
                              int timeoutMs = 20000) const;
    // Waits until the greeting has arrived (the program sends it after the core's Init).
    bool waitGreeted() const;
    void forget();

private:
    void readLoop();

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Json> received_;
    std::thread reader_;
};

}  // namespace StoreTest
