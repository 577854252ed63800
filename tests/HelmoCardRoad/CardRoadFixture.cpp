/*
 * Runs the whole program inside the test process on a temporary data folder, and gives tests the
 * means to send it commands and read back its progress and journal. SetUp writes the environment
 * and sys.config, starts Root on its own thread and polls until the web server answers a ping. The
 * free functions take the port and folder from the one current fixture, so they work only while it
 * exists and has been set up. TearDown stops the program before it lets go of the folder.
 */
#include "CardRoadFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Drovane/Root.h"
#include "core/ApplicationContext.h"
#include "core/Root.h"

namespace CardRoad {

namespace {

// Not owned. The constructor sets it and the destructor clears it, so only one fixture can be
// alive at a time.
RunningProgram* current = nullptr;

// Binds to port 0 on loopback, so the system picks an unused port, which getsockname then reads
// back. The socket is closed before returning to let the program bind the port itself; nothing
// reserves it in the meantime.
unsigned short freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string journalPath() { return RunningProgram::instance().folder() + "/journal.jsonl"; }

}  // namespace

RunningProgram::RunningProgram(std::string pluginPath, bool withCard)
    : pluginPath_(std::move(pluginPath)), withCard_(withCard) {
    current = this;
}

RunningProgram::~RunningProgram() { current = nullptr; }

// Does not check for null, so it may only be called during the lifetime of a fixture.
RunningProgram& RunningProgram::instance() { return *current; }

// The environment is set before the program thread starts, because changing it while another
// thread reads it is a data race.
void RunningProgram::SetUp() {
    data_ = std::make_unique<ServerTest::TempDir>();
    ::setenv("PROGRAMDATA", data_->path().c_str(), 1);
    ::setenv("DROVANE_JOURNAL", (data_->path() + "/journal.jsonl").c_str(), 1);
    ::setenv("DROVANE_PLUGIN_PATH", pluginPath_.c_str(), 1);
    std::string chartPath;
    if (withCard_) {
        std::filesystem::create_directories(cardFolder());
        std::filesystem::create_directories(chartFolder() + "/CHARTS");
        data_->write("drives", "2\t" + cardFolder() + "\n");
        ::setenv("VEXA_DRIVE_TABLE", (data_->path() + "/drives").c_str(), 1);
        ::setenv("VEXA_VOLUME_LOG", (data_->path() + "/volume.log").c_str(), 1);
        // Starts with a comma because it is appended right after the application port. Without a
        // card it stays empty and the JSON is still well formed.
        chartPath = ",\"base_chart_path\":\"" + chartFolder() + "\"";
    }
    // Stored ports that are free, so this run does not scan the range other tests use.
    std::filesystem::create_directories(data_->path() + "/Vexa/Stavolo");
    const unsigned short web = freePort();
    // The first port is already released, so the system may hand it out again; the loop draws
    // until the two differ.
    unsigned short app = freePort();
    while (app == web) app = freePort();
    data_->write("Vexa/Stavolo/sys.config",
                 "{\"WebServer\":{\"port\":\"" + std::to_string(web) +
                     "\"},\"Application\":{\"port\":\"" + std::to_string(app) + "\"" +
                     chartPath + "}}");
    root_ = std::make_unique<Root>();
    // An exception that leaves a thread function ends the whole process, so a failed start is
    // turned into a test failure here.
    running_ = std::thread([this] {
        try {
            root_->start();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "start failed: " << e.what();
        }
    });
    PersistentConfiguration& persistent =
        ApplicationContext::getInstance().getConfiguration().getPersistentConfiguration();
    ASSERT_TRUE(ServerTest::waitFor([&] {
        const int port = persistent.getWebPort();
        if (port <= 0) return false;
        // Set before the ping because command() takes its port from this fixture. A stored port
        // alone is not enough: SetUp goes on only once the ping brings a body that isn't empty.
        webPort_ = static_cast<unsigned short>(port);
        return bodyOf(command("/dvcmd/kordooperationprogress?operationCode=ping")).size() > 0;
    }, 60000));
    // Matches the lang=en that expectedPage() puts into its address.
    ApplicationContext::getInstance().setLanguage("en");
}

// The thread uses root_, so Root is destroyed only after the join. A second call does nothing,
// which lets a test stop the program itself before TearDown.
void RunningProgram::stopProgram() {
    if (root_) root_->stop();
    if (running_.joinable()) running_.join();
    root_.reset();
}

void RunningProgram::TearDown() {
    stopProgram();
    Drovane::Root::shutdown();
    data_.reset();
}

// Gives an empty text when the blank line after the headers is missing, so a failed request counts
// as not ready in SetUp.
std::string bodyOf(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

std::string command(const std::string& target) {
    const unsigned short port = RunningProgram::instance().webPort();
    return ServerTest::get(port, target, ServerTest::ownPage(port));
}

// ownPage() is placed between the request line and Content-Type, so it has to supply complete
// header lines.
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

// Asks the program's context directly rather than through the web server.
bool waitForStatus(const std::string& code, const std::string& status) {
    return ServerTest::waitFor([&] {
        return ApplicationContext::getInstance().getOperationProgress(code).status == status;
    });
}

// Reads the journal from the top on every poll and returns the first match, or a null value on
// timeout. A line caught half written does not parse, so it is skipped and read again on the next
// poll.
nlohmann::json journalEntry(const std::string& tag, const std::string& key,
                            const std::string& value, int timeoutMs) {
    nlohmann::json found;
    ServerTest::waitFor([&] {
        std::ifstream in(journalPath());
        std::string line;
        while (std::getline(in, line)) {
            nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_discarded() || entry.value("tag", "") != tag) continue;
            // Compares against a string, so an entry holding the number 5 does not match "5".
            if (entry.contains(key) && entry[key] == value) {
                found = entry;
                return true;
            }
        }
        return false;
    }, timeoutMs);
    return found;
}

std::string expectedPage(const std::string& pageReference) {
    const std::string address =
        "127.0.0.1:" + std::to_string(RunningProgram::instance().webPort());
    return "  <script> document.location.href=\"http://" + address + "/" + pageReference +
           "&lang=en&loopback=" + address + "\";</script> ";
}

}  // namespace CardRoad
