/*
 * Runs the real program in the test process against a store made of files, and gives the tests
 * three ways to watch it: its web commands, the core library's journal and a client application
 * connected over TCP. SetUp prepares the environment, store and folders, then starts the program
 * and holds the tests back until it answers and its first store check is over. The program works
 * on other threads, so checks poll: the helpers collect what matches until enough is there or the
 * time is up.
 */
#include "StoreFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Drovane/Root.h"
#include "Tessan/Framing.h"
#include "core/ApplicationContext.h"

namespace StoreTest {

namespace {

// The one environment object, owned by GoogleTest once registered; the free functions and
// AppClient find the ports and folders through it.
RunningProgram* current = nullptr;

void writeFile(const std::string& path, std::size_t bytes, char fill) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, fill);
}

}  // namespace

RunningProgram::RunningProgram(std::string pluginPath) : pluginPath_(std::move(pluginPath)) { current = this; }

RunningProgram::~RunningProgram() { current = nullptr; }

RunningProgram& RunningProgram::instance() { return *current; }

void RunningProgram::writeStoreFile(const std::string& name, std::size_t bytes, char fill) {
    writeFile(storeFolder() + "/files/" + name, bytes, fill);
}

void RunningProgram::writeCatalogue(const Json& extra, const Json& products) {
    Json catalogue = {
        {"storeUrl", ""},
        {"background", {{"code", "BG1"}, {"path", "BG1/world.bg"}}},
        {"products",
         Json::array({
             {{"code", "P1"}, {"name", "Coast"}, {"description", "Coast chart"}, {"type", "chart"},
              {"delivery", "download"}, {"status", "ready"}, {"version", "1"}, {"path", "P1"},
              {"files", {"P1/P1_a.crt", "P1/P1_b.crt"}}},
             {{"code", "P2"}, {"name", "Lake"}, {"description", "Lake chart"}, {"type", "chart"},
              {"delivery", "card_program"}, {"status", "available"}, {"version", "3"},
              {"path", "P2"}, {"files", {"P2/P2_a.crt"}}},
             {{"code", "BG1"}, {"name", "World"}, {"description", "Background"},
              {"type", "background_full"}, {"delivery", "download"}, {"status", "ready"},
              {"version", "1"}, {"path", "BG1"}, {"files", {"BG1/world.bg"}}},
             {{"code", "T1"}, {"name", "Card"}, {"description", "Transport card"},
              {"type", "transport_card"}, {"delivery", "download"}, {"status", "available"},
              {"version", "1"}, {"path", "T1"}, {"files", {"T1/t.crt"}}},
             {{"code", "A1"}, {"name", "Viewer"}, {"description", "Viewer 2.0"},
              {"type", "app_updater"}, {"delivery", "download"}, {"status", "ready"},
              {"version", "2"}, {"path", "/opt/viewer-setup"}, {"files", Json::array()}},
             {{"code", "U1"}, {"name", "Stavolo"}, {"description", "New version"},
              {"type", "updater"}, {"delivery", "download"}, {"status", "available"},
              {"version", "3"}, {"path", "U1"}, {"files", {"U1/setup.sh"}}},
         })},
    };
    for (const Json& product : products) catalogue["products"].push_back(product);
    // update() replaces whole top-level keys: an extra with "errors" adds that key, while one with
    // "products" would drop the list built above.
    catalogue.update(extra);
    // Replaced whole: the program may read it at any moment.
    const std::string path = storeFolder() + "/catalogue.json";
    // The temporary stream is closed at the end of the statement, so the text is written out in
    // full before the rename puts it in place.
    std::ofstream(path + ".tmp") << catalogue.dump(2);
    std::filesystem::rename(path + ".tmp", path);
}

void RunningProgram::SetUp() {
    data_ = std::make_unique<ServerTest::TempDir>();
    ::setenv("PROGRAMDATA", data_->path().c_str(), 1);
    ::setenv("DROVANE_JOURNAL", (data_->path() + "/journal.jsonl").c_str(), 1);
    ::setenv("DROVANE_PLUGIN_PATH",
             (pluginPath_.empty() ? data_->path() + "/no-plugin.so" : pluginPath_).c_str(), 1);
    ::setenv("DROVANE_RELEASE_TIMEOUT_MS", std::to_string(RELEASE_TIMEOUT_MS).c_str(), 1);
    ::setenv("DROVANE_STORE_DIR", storeFolder().c_str(), 1);
    std::filesystem::create_directories(cardRoot());
    std::ofstream(data_->path() + "/drives.tsv") << "2\t" << cardRoot() << "\n";
    ::setenv("VEXA_DRIVE_TABLE", (data_->path() + "/drives.tsv").c_str(), 1);
    const std::string files = storeFolder() + "/files/";
    // 600 and 400 bytes make P1 1000 in all, so the first file alone gives 60 percent and both
    // give 100, the figures the download test expects.
    writeFile(files + "P1/P1_a.crt", 600, 'a');
    writeFile(files + "P1/P1_b.crt", 400, 'b');
    writeFile(files + "P2/P2_a.crt", 100, 'c');
    writeFile(files + "BG1/world.bg", 50, 'd');
    std::filesystem::create_directories(files + "U1");
    writeFile(files + "T1/t.crt", 10, 'e');
    // The program's installer: writes its arguments, one a line, beside itself.
    std::ofstream(files + "U1/setup.sh")
        << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$0.out\"\n";
    std::filesystem::permissions(files + "U1/setup.sh", std::filesystem::perms::owner_all);
    writeCatalogue();
    std::filesystem::create_directories(downloadFolder());
    ServerTest::storeFreePorts(data_->path(), data_->path() + "/charts");
    // From here on the program may read any of the above, so nothing it needs can be set up later.
    program_.start();
    const ServerTest::StoredPorts ports = ServerTest::waitForOwnPorts();
    ASSERT_NE(ports.web, 0) << "the program did not start its web server";
    webPort_ = ports.web;
    appPort_ = ports.app;
    ASSERT_TRUE(ServerTest::waitFor([&] {
        return command("/dvcmd/kordooperationprogress?operationCode=ping").find("\r\n\r\n") !=
               std::string::npos;
    }, 60000));
    // The updater checks the store once as the program starts: the tests begin after that
    // request, so that none counts it as its own.
    ASSERT_TRUE(ServerTest::waitFor([] {
        for (const Json& entry : journal())
            if (entry.value("tag", "") == "RemoteChartsStatus") return true;
        return false;
    }, 60000)) << "the updater's first check did not reach the store";
}

// The program stops before the core library it uses, and the folder with the journal goes last,
// when neither writes there.
void RunningProgram::TearDown() {
    program_.stop();
    Drovane::Root::shutdown();
    data_.reset();
}

std::string command(const std::string& target) {
    const unsigned short port = RunningProgram::instance().webPort();
    return ServerTest::get(port, target, ServerTest::ownPage(port));
}

std::string commandBody(const std::string& target) {
    const std::string response = command(target);
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

std::vector<Json> journal() {
    std::vector<Json> entries;
    std::ifstream in(RunningProgram::instance().folder() + "/journal.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        // A line caught half written does not parse and is skipped; a later call reads the file
        // afresh and finds it whole.
        Json entry = Json::parse(line, nullptr, false);
        if (!entry.is_discarded()) entries.push_back(entry);
    }
    return entries;
}

// Skips the first entries: with 5 in the journal before a command, from is 5 and the sixth entry
// is the first one seen. On timeout it returns what it has, perhaps fewer than count, so callers
// check the size.
std::vector<Json> journalAfter(std::size_t from, const std::string& tag, std::size_t count,
                               int timeoutMs) {
    std::vector<Json> found;
    ServerTest::waitFor([&] {
        found.clear();
        const std::vector<Json> all = journal();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].value("tag", "") == tag) found.push_back(all[i]);
        return found.size() >= count;
    }, timeoutMs);
    return found;
}

AppClient::AppClient() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(RunningProgram::instance().appPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        // Marks the client as unconnected: send() then fails, the destructor has nothing to join
        // or close, and waitGreeted() runs into its timeout.
        fd_ = -1;
        return;
    }
    reader_ = std::thread([this] { readLoop(); });
}

AppClient::~AppClient() {
    stop_ = true;
    // Joined before closing, so the reader never polls a closed or reused descriptor; it sees
    // stop_ within about 100 ms.
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
}

bool AppClient::send(const std::string& json) {
    const std::string frame = Tessan::Framing::encode(1, json);
    // MSG_NOSIGNAL turns a closed connection into a failed send instead of a SIGPIPE that would
    // end the test process; a partial send counts as failure too.
    return fd_ >= 0 && ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(frame.size());
}

void AppClient::readLoop() {
    std::string buffer;
    char chunk[4096];
    while (!stop_) {
        pollfd poller{fd_, POLLIN, 0};
        if (::poll(&poller, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
        // One recv may bring several frames or part of one. With a length of 20, a frame is taken
        // once HEADER_SIZE + 20 bytes are there; otherwise the bytes stay for the next chunk.
        while (buffer.size() >= Tessan::Framing::HEADER_SIZE) {
            int32_t kind = 0;
            uint32_t length = 0;
            Tessan::Framing::decodeHeader(reinterpret_cast<const unsigned char*>(buffer.data()),
                                          kind, length);
            if (buffer.size() < Tessan::Framing::HEADER_SIZE + length) break;
            Json message = Json::parse(buffer.substr(Tessan::Framing::HEADER_SIZE, length),
                                       nullptr, false);
            buffer.erase(0, Tessan::Framing::HEADER_SIZE + length);
            std::lock_guard<std::mutex> lock(mutex_);
            // A payload that is not JSON is kept as an empty object, which matches no named mid.
            received_.push_back(message.is_discarded() ? Json::object() : message);
            changed_.notify_all();
        }
    }
}

std::vector<Json> AppClient::messages(const std::string& mid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Json> found;
    for (const Json& message : received_)
        if (message.is_object() && message.value("mid", "") == mid) found.push_back(message);
    return found;
}

// Counts everything since the connection or the last forget(), not just new arrivals; on timeout
// it returns what has come, perhaps fewer than count.
std::vector<Json> AppClient::waitFor(const std::string& mid, std::size_t count,
                                     int timeoutMs) const {
    std::vector<Json> found;
    ServerTest::waitFor([&] {
        found = messages(mid);
        return found.size() >= count;
    }, timeoutMs);
    return found;
}

bool AppClient::waitGreeted() const { return !waitFor("INVITE").empty(); }

// Lets later counts start at zero, so a second notice of the same kind can be awaited on its own.
void AppClient::forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
}

}  // namespace StoreTest
