/*
 * Runs the whole program inside the test process and gives tests helpers to talk to it. SetUp
 * prepares the data folder, environment and ports, starts the program, then holds the tests back
 * until a command is answered. The helpers are free functions that find the port and folder
 * through the one registered RunningProgram, so they need it constructed and SetUp done. Results
 * are seen three ways: HTTP answers, the in-process ApplicationContext, and the journal file.
 */
#include "CardRoadFixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Drovane/Root.h"
#include "core/ApplicationContext.h"

namespace CardRoad {

namespace {

RunningProgram* current = nullptr;

std::string journalPath() { return RunningProgram::instance().folder() + "/journal.jsonl"; }

}  // namespace

RunningProgram::RunningProgram(std::string pluginPath, bool withCard)
    : pluginPath_(std::move(pluginPath)), withCard_(withCard) {
    current = this;
}

RunningProgram::~RunningProgram() { current = nullptr; }

// Valid only between constructor and destructor, as the pointer is null outside that span.
RunningProgram& RunningProgram::instance() { return *current; }

void RunningProgram::SetUp() {
    data_ = std::make_unique<ServerTest::TempDir>();
    ::setenv("PROGRAMDATA", data_->path().c_str(), 1);
    ::setenv("DROVANE_JOURNAL", (data_->path() + "/journal.jsonl").c_str(), 1);
    ::setenv("DROVANE_PLUGIN_PATH", pluginPath_.c_str(), 1);
    // Stays empty without a card, so storeFreePorts then gets no chart folder.
    std::string chartPath;
    if (withCard_) {
        std::filesystem::create_directories(cardFolder());
        std::filesystem::create_directories(chartFolder() + "/CHARTS");
        data_->write("drives", "2\t" + cardFolder() + "\n");
        ::setenv("VEXA_DRIVE_TABLE", (data_->path() + "/drives").c_str(), 1);
        ::setenv("VEXA_VOLUME_LOG", (data_->path() + "/volume.log").c_str(), 1);
        chartPath = chartFolder();
    }
    // Ports and environment must be in place before the start, since the program runs on a thread
    // of its own from then on.
    ServerTest::storeFreePorts(data_->path(), chartPath);
    program_.start();
    // Must be set before the wait below, because command() reads the port through instance().
    webPort_ = ServerTest::waitForOwnPorts().web;
    ASSERT_NE(webPort_, 0) << "the program did not start its web server";
    ASSERT_TRUE(ServerTest::waitFor([&] {
        return bodyOf(command("/dvcmd/kordooperationprogress?operationCode=ping")).size() > 0;
    }, 60000));
    ApplicationContext::getInstance().setLanguage("en");
}

void RunningProgram::stopProgram() { program_.stop(); }

void RunningProgram::TearDown() {
    // The program stops before the core library shuts down, and the folder goes last; folder()
    // must not be called after that.
    stopProgram();
    Drovane::Root::shutdown();
    data_.reset();
}

// For "HTTP/1.1 200 OK\r\n\r\nok" the blank line is found at 15, so the body starts at 19; without
// one the body is empty, which SetUp takes as not ready.
std::string bodyOf(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

std::string command(const std::string& target) {
    const unsigned short port = RunningProgram::instance().webPort();
    return ServerTest::get(port, target, ServerTest::ownPage(port));
}

std::string postCommand(const std::string& target, const std::string& body) {
    const unsigned short port = RunningProgram::instance().webPort();
    return ServerTest::httpRequest(
        port, "POST " + target + " HTTP/1.1\r\n" + ServerTest::ownPage(port) +
                  "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body);
}

std::string progressOf(const std::string& code) {
    return bodyOf(command("/dvcmd/kordooperationprogress?operationCode=" + code));
}

bool waitForStatus(const std::string& code, const std::string& status) {
    return ServerTest::waitFor([&] {
        return ApplicationContext::getInstance().getOperationProgress(code).status == status;
    });
}

nlohmann::json journalEntry(const std::string& tag, const std::string& key,
                            const std::string& value, int timeoutMs) {
    nlohmann::json found;
    ServerTest::waitFor([&] {
        std::ifstream in(journalPath());
        std::string line;
        while (std::getline(in, line)) {
            // Parsing without exceptions lets a half-written last line be skipped; the next round
            // rereads the file from its start.
            nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_discarded() || entry.value("tag", "") != tag) continue;
            // The field must be a JSON string: a number 5 does not equal "5".
            if (entry.contains(key) && entry[key] == value) {
                found = entry;
                return true;
            }
        }
        return false;
    }, timeoutMs);
    return found;
}

// pageReference must already hold a query, since more parameters are added with "&"; "lang=en"
// matches the language set in SetUp.
std::string expectedPage(const std::string& pageReference) {
    const std::string address =
        "127.0.0.1:" + std::to_string(RunningProgram::instance().webPort());
    return "  <script> document.location.href=\"http://" + address + "/" + pageReference +
           "&lang=en&loopback=" + address + "\";</script> ";
}

}  // namespace CardRoad
