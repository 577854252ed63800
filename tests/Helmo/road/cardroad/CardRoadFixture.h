// The running main program for the card-road tests: Root with the real web server on a
// loopback port and the core library stand-in, started once per test process in a
// temporary data folder, with the request journal and a chosen card plug-in. Browser
// commands are sent over HTTP as the program's own pages send them.
#pragma once
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RunningRoot.h"
#include "ServerTestSupport.h"

namespace CardRoad {

class RunningProgram : public ::testing::Environment {
public:
    // pluginPath: the card plug-in the core library loads. withCard: a card folder is the
    // one removable drive of the drive table, and the chart folder is the base chart path
    // (downloaded charts lie in its "CHARTS" folder).
    explicit RunningProgram(std::string pluginPath, bool withCard = false);
    ~RunningProgram() override;

    void SetUp() override;
    void TearDown() override;
    // Stops the program as the service stop does (Root::stop, then Root's teardown); the
    // core library is shut down in TearDown. A second call does nothing.
    void stopProgram();

    static RunningProgram& instance();
    unsigned short webPort() const { return webPort_; }
    const std::string& folder() const { return data_->path(); }
    std::string cardFolder() const { return data_->path() + "/card"; }
    std::string chartFolder() const { return data_->path() + "/charts"; }

private:
    std::string pluginPath_;
    bool withCard_;
    std::unique_ptr<ServerTest::TempDir> data_;
    ServerTest::RootThread program_;
    unsigned short webPort_ = 0;
};

// The answer body after the HTTP header.
std::string bodyOf(const std::string& response);
// The whole HTTP answer of a GET (target with query) from the program's own page.
std::string command(const std::string& target);
// The whole HTTP answer of a POST of body.
std::string postCommand(const std::string& target, const std::string& body);
// The answer body of "kordooperationprogress" for the code.
std::string progressOf(const std::string& code);
// Waits until the progress record of code has status, true when it did.
bool waitForStatus(const std::string& code, const std::string& status);
// The journal entry of the first request of tag whose fields hold key == value; null
// when none came within timeoutMs.
nlohmann::json journalEntry(const std::string& tag, const std::string& key,
                            const std::string& value, int timeoutMs = 20000);
// The redirect page the program sends for that page reference (its last blank dropped).
std::string expectedPage(const std::string& pageReference);

}  // namespace CardRoad
