// Black-box tests of the Helmo program: console start, configuration files, ports, the
// first core requests, repairs, failed starts and the systemd service path.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "Drovane/Requests.h"
#include "HelmoProcess.h"
#include "Ruvel/JSONDocument.h"
#include "Ruvel/JsonText.h"
#include "Ruvel/WebServer/WebServer.h"
#include "Sanitized.h"
#include "ServerTestSupport.h"
#include "SlowClients.h"
#include "TempDataFolder.h"
#include "Tessan/Framing.h"

namespace {

using std::chrono::seconds;

bool canConnect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// The servers start listening a little after the first requests went out.
bool waitConnect(int port) {
    for (int i = 0; i < 300; ++i) {
        if (canConnect(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A browser command that goes through the core library and back is answered: the program
// has finished starting and still serves.
bool answersACommand(int webPort) {
    const auto port = static_cast<unsigned short>(webPort);
    const std::string answer = ServerTest::get(port, "/dvcmd/mapstatus", ServerTest::ownPage(port));
    return answer.rfind("HTTP/1.1 200 OK", 0) == 0 && answer.find("\r\n\r\n") + 4 < answer.size();
}

// The address space a process has reserved (VmSize), 0 when it cannot be read.
size_t virtualSize(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
    return 0;
}

// Every file below folder with what it holds and when it last changed (to the nanosecond).
std::map<std::string, std::pair<std::string, long long>> filesIn(const std::string& folder) {
    std::map<std::string, std::pair<std::string, long long>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        struct stat st {};
        ::stat(entry.path().c_str(), &st);
        files[entry.path().string()] = {TempDataFolder::read(entry.path().string()),
                                        st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    }
    return files;
}

// depth arrays inside each other.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A listening socket on 127.0.0.1 (port 0: any free port).
class Listener {
public:
    explicit Listener(int port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<unsigned short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(fd_, 1) == 0;
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    bool ok() const { return ok_; }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    bool ok_ = false;
};

// How many ports of the default range 30800..30809 are free right now.
int freeDefaultPorts() {
    int free = 0;
    for (int port = 30800; port < 30810; ++port) {
        Listener probe(port);
        if (probe.ok()) ++free;
    }
    return free;
}

// The runs that use the default range take turns, with each other and with the same tests of
// any other checkout on this machine: two programs scanning the range at once may both find a
// port free and only one gets it. Held for the life of the test.
class DefaultRangeTurn {
public:
    DefaultRangeTurn() : fd_(::open("/tmp/stavolo-default-port-range.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~DefaultRangeTurn() {
        if (fd_ >= 0) ::close(fd_);
    }
    DefaultRangeTurn(const DefaultRangeTurn&) = delete;
    DefaultRangeTurn& operator=(const DefaultRangeTurn&) = delete;

private:
    int fd_;
};

class HelmoProgram : public ::testing::Test {
protected:
    // Waits for this test's turn at the default range; false when the range is taken
    // by a program outside the tests.
    bool takeDefaultRange() {
        turn_ = std::make_unique<DefaultRangeTurn>();
        return freeDefaultPorts() >= 3;
    }

    enum class WebStart { Listening, PortTakenElsewhere, Failed };

    // How the program's web server started on its stored port. The default range is shared
    // with programs outside the tests, and one of them may take the port between the
    // program's scan and its listen: the program then stops, and what answers on the port is
    // that other program.
    WebStart webStart(int webPort) {
        const std::string listening = "Listening on 127.0.0.1:" + std::to_string(webPort);
        const auto end = std::chrono::steady_clock::now() + seconds(30);
        do {
            const std::string log = TempDataFolder::read(logPath());
            if (log.find(listening) != std::string::npos) return WebStart::Listening;
            if (log.find("Cannot start the web server") != std::string::npos)
                return canConnect(webPort) ? WebStart::PortTakenElsewhere : WebStart::Failed;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < end);
        return WebStart::Failed;
    }

    // A main configuration whose port range (10 ports from a base that is free now) is
    // the test's own, for the runs that need not use the default range 30800..30809.
    void writeOwnPortRange() {
        int base = 0;
        // From a place of this process's own, so runs side by side rarely meet.
        const int start = static_cast<int>((static_cast<unsigned>(::getpid()) * 991u) % 8000u);
        for (int attempt = 0; attempt < 200 && base == 0; ++attempt) {
            const int candidate = 21000 + (start + attempt * 37) % 8000;
            bool free = true;
            for (int port = candidate; port < candidate + 10 && free; ++port) free = Listener(port).ok();
            if (free) base = candidate;
        }
        ASSERT_NE(base, 0);
        base_ = base;
        TempDataFolder::write(mainPath(), "{\"ApplServer\":{\"listening_port\":\"" +
                                              std::to_string(base) +
                                              "\",\"range\":\"10\"},\"WebServer\":{"
                                              "\"document_root\":\"" + folder_.data() + "/www\"}}");
    }

    std::string logPath() const { return folder_.data() + "/Helmo-0000.log"; }
    std::string mainPath() const { return folder_.data() + "/helmol.config"; }
    std::string sysPath() const { return folder_.data() + "/sys.config"; }
    std::string journalPath() const { return folder_.root() + "/journal.jsonl"; }
    std::string notifyPath() const { return folder_.root() + "/notify.sock"; }

    std::map<std::string, std::string> environment(bool service) const {
        return {{"PROGRAMDATA", folder_.root()},
                {"DROVANE_JOURNAL", journalPath()},
                {"VEXA_DEV_LOG_LEVEL", "1"},
                {"NOTIFY_SOCKET", service ? notifyPath() : std::string()}};
    }

    // Waits until the log holds text; the log's content is returned either way.
    std::string waitForLog(const std::string& text, seconds limit = seconds(30)) {
        auto end = std::chrono::steady_clock::now() + limit;
        std::string log;
        do {
            log = TempDataFolder::read(logPath());
            if (log.find(text) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < end);
        return log;
    }

    std::vector<std::string> journalTags(size_t wanted, seconds limit = seconds(30)) {
        auto end = std::chrono::steady_clock::now() + limit;
        std::vector<std::string> tags;
        do {
            tags.clear();
            std::istringstream lines(TempDataFolder::read(journalPath()));
            std::string line;
            while (std::getline(lines, line)) {
                if (line.empty()) continue;
                Ruvel::JSONDocument entry;
                try {
                    entry.parse(line);
                } catch (const std::exception&) {
                    break;  // a line still being written
                }
                tags.push_back(entry.getDocument().get("tag").asString());
            }
            if (tags.size() >= wanted) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < end);
        return tags;
    }

    static Ruvel::Json json(const std::string& path) {
        Ruvel::JSONDocument document;
        document.load(path);
        return document.json();
    }

    std::pair<int, int> storedPorts() {
        Ruvel::Json sys = json(sysPath());
        return {std::stoi(sys["WebServer"]["port"].get<std::string>()),
                std::stoi(sys["Application"]["port"].get<std::string>())};
    }

    // Starts Helmo in console mode and waits until the core library has its requests.
    // extra: variables set besides the usual ones; tracer: a program that runs Helmo.
    std::unique_ptr<HelmoProcess> startConsole(const std::map<std::string, std::string>& extra = {},
                                               const std::vector<std::string>& tracer = {}) {
        // A fresh log, so the lines waited for are this run's.
        std::filesystem::remove(logPath());
        auto env = environment(false);
        for (const auto& [name, value] : extra) env[name] = value;
        auto process = std::make_unique<HelmoProcess>(env, tracer);
        EXPECT_TRUE(process->started());
        std::string log = waitForLog("Root initialization: Apply settings to Drovane:");
        EXPECT_NE(log.find("Root initialization: Apply settings"), std::string::npos) << log;
        return process;
    }

    static bool inOrder(const std::string& text, const std::vector<std::string>& parts) {
        size_t at = 0;
        for (const std::string& part : parts) {
            at = text.find(part, at);
            if (at == std::string::npos) return false;
            at += part.size();
        }
        return true;
    }

    std::unique_ptr<DefaultRangeTurn> turn_;  // declared first of the two: released last
    TempDataFolder folder_;
    int base_ = 0;  // first port of the range writeOwnPortRange chose
};

TEST_F(HelmoProgram, ConsoleStartWritesLogConfigurationPortsAndFirstRequests) {
    // This run uses the default port range; another program may fill it.
    if (!takeDefaultRange()) GTEST_SKIP() << "ports 30800..30809 are taken elsewhere";
    auto helmo = startConsole();
    EXPECT_EQ(helmo->output(), "Running as application...");
    std::string log = waitForLog("Starting application server on port");
    EXPECT_TRUE(inOrder(log, {"================= start application =========================",
                              "Drovane Service START " + std::string(47, '*'),
                              "Port Detection Complete", "Starting web server on port ",
                              "Starting application server on port ", "Root initialization"}))
        << log;

    Ruvel::Json main = json(mainPath());
    EXPECT_EQ(main["ApplServer"]["listening_port"], "30800");
    EXPECT_EQ(main["Strings"].size(), 17u);
    Ruvel::Json sys = json(sysPath());
    EXPECT_EQ(sys["Account"]["status"], "notregistered");
    EXPECT_EQ(sys["Updater"]["time"], "60000");
    auto [web, app] = storedPorts();
    EXPECT_GE(web, 30800);
    EXPECT_LT(web, 30810);
    EXPECT_GE(app, 30800);
    EXPECT_LT(app, 30810);
    EXPECT_NE(web, app);
    const WebStart start = webStart(web);
    if (start == WebStart::PortTakenElsewhere) GTEST_SKIP() << "port " << web << " was taken elsewhere";
    ASSERT_EQ(start, WebStart::Listening) << TempDataFolder::read(logPath());
    EXPECT_TRUE(waitConnect(app));
    EXPECT_TRUE(waitConnect(web));
    EXPECT_TRUE(std::filesystem::is_directory(folder_.data() + "/www"));

    std::vector<std::string> tags = journalTags(3);
    ASSERT_GE(tags.size(), 3u);
    EXPECT_EQ(tags[0], Drovane::Requests::ApplySettings::getTag());
    EXPECT_EQ(tags[1], Drovane::Requests::Init::getTag());
    EXPECT_EQ(tags[2], Drovane::Requests::Resume::getTag());

    EXPECT_TRUE(answersACommand(web));
    EXPECT_TRUE(helmo->running());
}

TEST_F(HelmoProgram, StoredPortsAreKeptWhenFreeAndReplacedWhenTaken) {
    writeOwnPortRange();
    std::pair<int, int> first;
    {
        auto helmo = startConsole();
        first = storedPorts();
    }
    {
        auto helmo = startConsole();
        EXPECT_EQ(storedPorts(), first);
    }
    Listener taken(first.first);
    ASSERT_TRUE(taken.ok());
    auto helmo = startConsole();
    auto [web, app] = storedPorts();
    EXPECT_NE(web, first.first);
    EXPECT_NE(web, app);
    EXPECT_EQ(app, first.second);
    EXPECT_TRUE(waitConnect(app));
}

TEST_F(HelmoProgram, StoredPortsThatCannotServeAreReplacedFromTheRange) {
    writeOwnPortRange();
    const std::string shared = std::to_string(base_ + 5);
    struct Case {
        std::string web;
        std::string app;
    };
    // One port for both servers; ports no socket can have; no number at all.
    for (const Case& c : {Case{shared, shared}, Case{"70000", "-1"}, Case{"abc", "0"}}) {
        TempDataFolder::write(sysPath(), R"({"WebServer":{"port":")" + c.web +
                                             R"("},"Application":{"port":")" + c.app + R"("}})");
        auto helmo = startConsole();
        auto [web, app] = storedPorts();
        EXPECT_NE(web, app) << c.web << " " << c.app;
        EXPECT_GE(std::min(web, app), base_) << c.web;
        EXPECT_LT(std::max(web, app), base_ + 10) << c.web;
        if (c.web == shared) {
            EXPECT_EQ(web, base_ + 5);
        }
        EXPECT_TRUE(waitConnect(app));
        EXPECT_TRUE(waitConnect(web));
    }
}

TEST_F(HelmoProgram, CorruptConfigurationFilesAreKeptAsideAndSayWhereTheyBreak) {
    // This run uses the default port range; another program may fill it.
    if (!takeDefaultRange()) GTEST_SKIP() << "ports 30800..30809 are taken elsewhere";
    // A user's own settings with one stray comma (line 3), as a hand edit leaves them.
    const std::string main = "{\n  \"ApplServer\": {\"listening_port\": \"41000\", \"range\": \"3\"},\n"
                             "  \"WebServer\": {\"document_root\": \"/srv/pages\"},\n}\n";
    const std::string install =
        "{\"default_user\": \"u@example.org\",\n \"default_password\": \"plume\",}";
    const std::string installPath = folder_.data() + "/install.config";
    TempDataFolder::write(mainPath(), main);
    TempDataFolder::write(sysPath(), "\x01\x02 not json");
    TempDataFolder::write(installPath, install);
    auto helmo = startConsole();
    std::string log = waitForLog("Error: configuration load. Applying default value");
    EXPECT_TRUE(inOrder(log, {"Unreadable configuration kept as " + mainPath() + ".bad: Cannot parse file " +
                                  mainPath() + ": parse error at line 4, column 1: syntax error while "
                                               "parsing object key - unexpected '}'; expected string literal",
                              "Error: configuration load. Applying default value"}))
        << log;
    EXPECT_NE(log.find("Unreadable configuration kept as " + sysPath() + ".bad: Cannot parse file " +
                       sysPath() + ": parse error at line 1, column 1"),
              std::string::npos)
        << log;
    // install.config is never written by the program: it stays for the user to mend.
    EXPECT_NE(log.find("Unreadable install settings, their values stay empty: Cannot parse file " +
                       installPath + ": parse error at line 2, column 30: syntax error while parsing object key"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("plume"), std::string::npos);
    EXPECT_EQ(TempDataFolder::read(installPath), install);
    EXPECT_FALSE(std::filesystem::exists(installPath + ".bad"));
    // What the user wrote is kept beside the defaults that replace it.
    EXPECT_EQ(TempDataFolder::read(mainPath() + ".bad"), main);
    EXPECT_EQ(TempDataFolder::read(sysPath() + ".bad"), "\x01\x02 not json");
    EXPECT_EQ(json(mainPath())["ApplServer"]["range"], "10");
    EXPECT_EQ(json(sysPath())["Account"]["status"], "notregistered");
    const int web = storedPorts().first;
    const WebStart start = webStart(web);
    if (start == WebStart::PortTakenElsewhere) GTEST_SKIP() << "port " << web << " was taken elsewhere";
    ASSERT_EQ(start, WebStart::Listening) << TempDataFolder::read(logPath());
    EXPECT_TRUE(waitConnect(web));
    EXPECT_TRUE(answersACommand(web));
    EXPECT_TRUE(helmo->running());
}

// One program per data folder: a second start on it says why on its console and in the
// log, ends non-zero and leaves every other file as the running one has it; the running
// one serves on. Once that one has ended, the folder can be started again.
TEST_F(HelmoProgram, SecondStartOnTheSameDataFolderEndsAndChangesNothing) {
    writeOwnPortRange();
    auto first = startConsole();
    const auto [web, app] = storedPorts();
    ASSERT_TRUE(waitConnect(web));
    ASSERT_TRUE(waitConnect(app));
    waitForLog("Listening on 127.0.0.1:" + std::to_string(web));
    const std::string why = "Another Helmo runs on the data folder " + folder_.data() + " (held by process " +
                            std::to_string(first->pid()) + "): this start ends without serving";
    for (bool service : {false, true}) {
        auto before = filesIn(folder_.data());
        const std::string logBefore = TempDataFolder::read(logPath());
        std::unique_ptr<FakeNotifySocket> notify;
        if (service) notify = std::make_unique<FakeNotifySocket>(notifyPath());
        HelmoProcess second(environment(service), {}, true);
        ASSERT_TRUE(second.waitExit(seconds(60))) << "service " << service;
        EXPECT_NE(second.status(), 0) << "service " << service;
        EXPECT_NE(second.errors().find(why + "\n"), std::string::npos) << second.errors();

        // The log gained that one line, whole, after what it held; the first program may
        // have added lines of its own meanwhile.
        const std::string log = TempDataFolder::read(logPath());
        ASSERT_EQ(log.compare(0, logBefore.size(), logBefore), 0) << "service " << service;
        std::istringstream added(log.substr(logBefore.size()));
        std::string line;
        int found = 0;
        while (std::getline(added, line)) {
            if (line.find("Another Helmo runs") == std::string::npos) continue;
            ++found;
            EXPECT_NE(line.find(" 6 "), std::string::npos) << line;
            EXPECT_EQ(line.substr(line.size() - why.size()), why) << line;
        }
        EXPECT_EQ(found, 1) << log;
        auto after = filesIn(folder_.data());
        before.erase(logPath());
        after.erase(logPath());
        EXPECT_EQ(after, before) << "service " << service;
        EXPECT_TRUE(first->running());
        EXPECT_TRUE(answersACommand(web));
    }
    EXPECT_EQ(storedPorts(), std::make_pair(web, app));
    first.reset();
    auto again = startConsole();
    EXPECT_TRUE(waitConnect(storedPorts().first));
    EXPECT_TRUE(again->running());
}

// Nesting deep enough to exhaust the stack of any recursive walk is refused at start like
// any other unreadable configuration file.
TEST_F(HelmoProgram, DeeplyNestedConfigurationFilesAreRefusedAtStart) {
    if (!takeDefaultRange()) GTEST_SKIP() << "ports 30800..30809 are taken elsewhere";
    // An object, so that it would be loaded, used and saved again.
    const std::string deep = R"({"ApplServer":{"range":"10"},"deep":)" + nested(200000) + "}";
    for (const std::string& path : {mainPath(), sysPath(), folder_.data() + "/install.config"})
        TempDataFolder::write(path, deep);
    auto helmo = startConsole();
    std::string log = waitForLog("Error: configuration load. Applying default value");
    EXPECT_NE(log.find("Error: configuration load. Applying default value"), std::string::npos);
    EXPECT_EQ(json(mainPath())["ApplServer"]["range"], "10");
    EXPECT_EQ(json(sysPath())["Account"]["status"], "notregistered");
    EXPECT_EQ(TempDataFolder::read(sysPath() + ".bad"), deep);
    EXPECT_TRUE(waitConnect(storedPorts().second));
    EXPECT_TRUE(helmo->running());
}

// A client frame nested far too deep is dropped; the connection and the service stay, and
// a message nested up to the limit is still served.
TEST_F(HelmoProgram, DeeplyNestedClientFrameIsDroppedAndTheServiceAnswersOn) {
    writeOwnPortRange();
    auto helmo = startConsole();
    const unsigned short app = static_cast<unsigned short>(storedPorts().second);
    ASSERT_TRUE(waitConnect(app));
    ServerTest::Client client(app);
    int32_t kind = 0;
    std::string text;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(client.readFrame(kind, text));

    const std::string deep = R"({"mid":"param","name":"storeurl","x":)" + nested(80000) + "}";
    ASSERT_TRUE(client.sendFrame(1, deep));
    const std::string atLimit =
        R"({"mid":"param","name":"url","x":)" + nested(Ruvel::MAX_JSON_DEPTH - 1) + "}";
    ASSERT_TRUE(client.sendFrame(1, atLimit));
    do {
        ASSERT_TRUE(client.readFrame(kind, text)) << "no answer; running: " << helmo->running();
    } while (text.find("param_rsp") == std::string::npos);
    EXPECT_NE(text.find(R"("name":"url")"), std::string::npos) << text;
    EXPECT_TRUE(helmo->running());
}

// A client that sends core-library requests as fast as it can and never reads is held
// back: the program reads its frames only as fast as its requests are done (its socket
// pushes back), while another client's request is answered meanwhile.
TEST_F(HelmoProgram, AFloodingClientIsHeldBackWhileAnotherIsAnswered) {
    writeOwnPortRange();
    // A catalogue the store reads slowly before each answer: a few milliseconds a request.
    // Its values are words, not digits, so the document stays within the parser's bound.
    std::string filler = "\"chartname\"";
    for (int i = 0; i < 40000; ++i) filler += ",\"chartname\"";
    const std::string store = folder_.root() + "/store";
    TempDataFolder::write(store + "/catalogue.json", R"({"products":[],"filler":[)" + filler + "]}");
    auto helmo = startConsole({{"DROVANE_STORE_DIR", store}});
    const unsigned short app = static_cast<unsigned short>(storedPorts().second);
    ASSERT_TRUE(waitConnect(app));

    // Frames for four seconds, or until far more has gone in than the sockets can hold.
    const size_t cap = 64u << 20;
    const std::string frame = Tessan::Framing::encode(
        1, R"({"mid":"availprods","pad":")" + std::string(1000, 'p') + "\"}");
    ServerTest::Client flooder(app);
    ASSERT_TRUE(flooder.connected());
    size_t accepted = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (accepted < cap && std::chrono::steady_clock::now() < end) {
        const ssize_t n = ::send(flooder.fd(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            accepted += static_cast<size_t>(n);
        } else {
            ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "the flooder was dropped, not held back";
            pollfd writable{flooder.fd(), POLLOUT, 0};
            ::poll(&writable, 1, 50);
        }
    }
    EXPECT_LT(accepted, 32u << 20) << "the program read whatever came";

    // Another client, while the flooder's socket is still full, gets its answer.
    ServerTest::Client other(app);
    ASSERT_TRUE(other.sendFrame(1, R"({"mid":"availprods"})"));
    int32_t kind = 0;
    std::string text;
    do {
        ASSERT_TRUE(other.readFrame(kind, text)) << "no answer; running: " << helmo->running();
    } while (text.find("availprods_rsp") == std::string::npos);
    EXPECT_TRUE(helmo->running());
}

// Clients that send the largest documents the servers take, all at once, each of tiny
// values ("[{},{},...]", refused as too large a tree after most of it): with the address
// space capped 1.5 GB above what the idle program reserves, the program stays up and
// answers others.
TEST_F(HelmoProgram, ManyLargeDocumentsAtOnceLeaveTheServiceAnswering) {
    // gcc names its sanitizers with __SANITIZE_*__, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than any cap";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the sanitizers reserve more address space than any cap";
#endif
#endif
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
    writeOwnPortRange();
    // What the idle program reserves, measured on a first run without a cap.
    size_t idle = 0;
    {
        auto helmo = startConsole();
        ASSERT_TRUE(waitConnect(storedPorts().first));
        idle = virtualSize(helmo->pid());
        ASSERT_GT(idle, 0u);
    }
    const size_t cap = idle + (1536u << 20);
    auto helmo = startConsole({}, {"prlimit", "--as=" + std::to_string(cap), "--"});
    const auto [web, app] = storedPorts();
    ASSERT_TRUE(waitConnect(app));
    ASSERT_TRUE(waitConnect(web));

    const size_t largest = 16u << 20;
    std::string tiny = "[";
    while (tiny.size() + 3 < largest) tiny += "{},";
    tiny.back() = ']';
    const std::string body = "{\"files\":" + tiny.substr(0, tiny.size() - 20) + "]}";
    const auto webPort = static_cast<unsigned short>(web);
    const std::string post = "POST /dvcmd/program?callback=cb HTTP/1.1\r\n" +
                             ServerTest::ownPage(webPort) + "Content-Type: text/plain\r\n" +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // Six frames take most of the room for frames arriving; the documents are then handled
    // one at a time, each refused only after most of its text (about a second each on a
    // quiet core, three under a CI run's other tests), so more clients would add waiting,
    // not memory. The last client waits for all of them before its answer: it waits longer.
    constexpr int FRAMES = 6, BODIES = 2;
    constexpr int LAST_WAIT_MS = 45000;
    std::vector<std::unique_ptr<ServerTest::Client>> clients;
    for (int i = 0; i < FRAMES; ++i) {
        clients.push_back(std::make_unique<ServerTest::Client>(
            static_cast<unsigned short>(app), i + 1 == FRAMES ? LAST_WAIT_MS : 20000));
        int32_t kind = 0;
        std::string text;
        for (int j = 0; j < 4; ++j) ASSERT_TRUE(clients.back()->readFrame(kind, text));
    }
    std::vector<std::thread> senders;
    for (auto& client : clients) senders.emplace_back([&] { client->sendFrame(1, tiny); });
    std::vector<std::string> answers(BODIES);
    for (int i = 0; i < BODIES; ++i)
        senders.emplace_back([&, i] { answers[i] = TestSupport::httpRequest(webPort, post); });
    for (auto& sender : senders) sender.join();

    // Every body was refused as too many values (200 with the command's error), or turned
    // away while the memory was taken: 503, which a client still sending its body may not
    // get to read before the connection is reset.
    for (const std::string& answer : answers)
        EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 200", 0) == 0 ||
                    answer.rfind("HTTP/1.1 503", 0) == 0)
            << answer.substr(0, 200);
    // A frame sent after them on the same connection is answered once they are dropped.
    ASSERT_TRUE(clients.back()->sendFrame(1, R"({"mid":"param","name":"url"})"));
    int32_t kind = 0;
    std::string text;
    do {
        ASSERT_TRUE(clients.back()->readFrame(kind, text)) << "running: " << helmo->running();
    } while (text.find("param_rsp") == std::string::npos);
    EXPECT_TRUE(answersACommand(web));
    EXPECT_TRUE(helmo->running());
}

// Slow senders of command bodies, chunked or with a length, hold nothing that the others
// need: while they send, a small chunked command and a 2 MiB frame are answered. A few of
// them are served in the end; of many, those beyond half the large bodies' slots must flow
// faster and are cut before they have sent their bodies, each answered with its status,
// while the others go on.
TEST_F(HelmoProgram, SlowBodySendersHoldNothingFromOthers) {
    writeOwnPortRange();
    auto helmo = startConsole();
    const auto [web, app] = storedPorts();
    ASSERT_TRUE(waitConnect(app));
    ASSERT_TRUE(waitConnect(web));
    const auto webPort = static_cast<unsigned short>(web);
    const std::string command = "POST /dvcmd/program?callback=cb HTTP/1.1\r\n" +
                                ServerTest::ownPage(webPort) + "Content-Type: text/plain\r\n";
    auto head = [&](bool chunked, size_t length) {
        return command + (chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                  : "Content-Length: " + std::to_string(length) + "\r\n") +
               "\r\n";
    };
    ServerTest::Client frames(static_cast<unsigned short>(app));
    int32_t kind = 0;
    std::string text;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(frames.readFrame(kind, text));
    auto others = [&] {
        const std::string small(2048, 'y');
        char size[16];
        std::snprintf(size, sizeof size, "%zx", small.size());
        const std::string answer = TestSupport::httpRequest(
            webPort, head(true, 0) + size + "\r\n" + small + "\r\n0\r\n\r\n");
        EXPECT_EQ(SlowClients::status(answer), "HTTP/1.1 200 OK") << answer.substr(0, 200);
        ASSERT_TRUE(frames.sendFrame(1, R"({"mid":"param","name":"url","pad":")" +
                                            std::string(2u << 20, 'p') + "\"}"));
        do {
            ASSERT_TRUE(frames.readFrame(kind, text)) << "no answer; running: " << helmo->running();
        } while (text.find("param_rsp") == std::string::npos);
    };

    const size_t kept = Ruvel::WebServer::WebServer::MAX_LARGE_BODIES / 2;
    struct Row {
        size_t senders;
        size_t length;
        size_t piece;  // every 100 ms
        size_t cut;    // how many at least are cut (0: all are served)
    };
    const Row rows[] = {{2, 512u << 10, 16u << 10, 0}, {kept + 4, 16u << 20, 8u << 10, 4}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.senders);
        SlowClients slow(webPort);
        slow.add({head(false, row.length), row.length, row.piece, false}, static_cast<int>(row.senders / 2));
        slow.add({head(true, 0), row.length, row.piece, true}, static_cast<int>(row.senders / 2));
        ServerTest::JoiningThread pacer([&] { slow.run(seconds(50), false, row.cut ? row.cut : row.senders); });
        std::this_thread::sleep_for(seconds(1));  // all of them well under way
        others();
        pacer.join();
        EXPECT_GE(slow.closedCount(), row.cut ? row.cut : row.senders);
        if (row.cut) {
            EXPECT_LT(slow.closedCount(), row.senders) << "none went on";
        }
        for (const SlowClients::Client& client : slow.clients()) {
            if (!client.closed) continue;
            const std::string status = SlowClients::status(client.answer);
            if (row.cut) {
                EXPECT_TRUE(status == "HTTP/1.1 408 Request Timeout" || status == "HTTP/1.1 503 Service Unavailable")
                    << status;
                EXPECT_FALSE(client.finished) << "cut after it had sent its body";
            } else {
                EXPECT_EQ(status, "HTTP/1.1 200 OK");
            }
        }
    }
    EXPECT_TRUE(helmo->running());
}

// Clients that send their heads slowly (and start again when dropped), more of them than
// there are workers, hold none for long: commands are answered meanwhile, the slow heads are
// dropped as most workers are taken, and every connection is taken.
TEST_F(HelmoProgram, SlowHeadSendersHoldNoWorkerFromACommand) {
    writeOwnPortRange();
    auto helmo = startConsole();
    const int web = storedPorts().first;
    ASSERT_TRUE(waitConnect(web));
    const auto webPort = static_cast<unsigned short>(web);
    SlowClients slow(webPort);
    slow.add({"GET /Index.html HTTP/1.1\r\n" + ServerTest::ownPage(webPort) + "X-Slow: ", 1u << 20, 1, false}, 450);
    ServerTest::JoiningThread pacer([&] { slow.run(seconds(45), true); });
    std::this_thread::sleep_for(seconds(1));  // all of them connected
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(answersACommand(web));
    slow.stop();
    pacer.join();
    EXPECT_FALSE(slow.answers().empty());
    for (const std::string& answer : slow.answers()) {
        const std::string status = SlowClients::status(answer);
        EXPECT_TRUE(status == "closed" || status.find(" 400 Bad Request") != std::string::npos) << status;
    }
    EXPECT_NE(TempDataFolder::read(logPath()).find("request heads that did not arrive in time"), std::string::npos);
    EXPECT_TRUE(helmo->running());
}

// At the most verbose level, with fresh random secrets each run: the installation's
// user, password and application key, a client's account, receipts and voucher code reach
// no log line, journal line, developer trace, console text or main configuration file.
TEST_F(HelmoProgram, SecretsReachNoLogJournalTraceOrConsole) {
    writeOwnPortRange();
    std::random_device random;
    auto secret = [&random](const char* kind) {
        char text[40];
        std::snprintf(text, sizeof text, "%s%08x%08x", kind, random(), random());
        return std::string(text);
    };
    const std::string user = secret("captain.u") + "@example.org";
    const std::string password = secret("pw");
    const std::string key = secret("key");
    const std::string clientUser = secret("mate.u");
    const std::string clientPassword = secret("cpw");
    const std::string receipts = secret("rcpt");
    const std::string voucher = secret("vch");
    TempDataFolder::write(folder_.data() + "/install.config",
                          R"({"default_user":")" + user + R"(","default_password":")" + password +
                              R"(","application_key":")" + key + R"("})");
    const std::string trace = folder_.root() + "/trace.txt";
    auto env = environment(false);
    env["DROVANE_DEV_TRACE"] = trace;
    std::filesystem::remove(logPath());
    HelmoProcess helmo(env);
    ASSERT_TRUE(helmo.started());
    waitForLog("Root initialization: Apply settings");
    // The default account is the installation's.
    EXPECT_EQ(json(sysPath())["Account"]["user"], user);
    const unsigned short app = static_cast<unsigned short>(storedPorts().second);
    ASSERT_TRUE(waitConnect(app));

    ServerTest::Client client(app);
    auto answer = [&client](const std::string& mid) {
        int32_t kind = 0;
        std::string text;
        while (client.readFrame(kind, text))
            if (text.find(R"("mid":")" + mid + "\"") != std::string::npos) return true;
        return false;
    };
    const std::string messages[] = {
        R"({"mid":"register","oemaid":"chartview_std_1.0.0.0"})",
        R"({"mid":"add_dev","username":")" + clientUser + R"(","password":")" + clientPassword + R"("})",
        R"({"mid":"restore_apple_purchase","list_of_receipts":")" + receipts + R"("})",
        R"({"mid":"voucher_ops","cmd":"update","voucher_info_req":{"priv_id":")" + voucher +
            R"(","pub_id":"pub-1"}})",
    };
    for (const std::string& message : messages) ASSERT_TRUE(client.sendFrame(1, message));
    // Messages of one connection are served in order: the last answer comes after the rest.
    ASSERT_TRUE(answer("voucher_ops_rsp"));
    // A browser command naming an account in its query (the developer trace shows queries).
    const unsigned short web = static_cast<unsigned short>(storedPorts().first);
    const std::string page = ServerTest::get(
        web, "/dvcmd/mapstatus?username=" + clientUser + "&password=" + clientPassword,
        ServerTest::ownPage(web));
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;
    EXPECT_NE(TempDataFolder::read(trace).find("/dvcmd/mapstatus"), std::string::npos);
    const std::vector<std::string> tags = journalTags(1);
    for (const char* tag : {"ApplySettings", "RegisterApplication", "RestoreApplePurchases", "VoucherOps"})
        EXPECT_NE(std::find(tags.begin(), tags.end(), tag), tags.end()) << tag;
    EXPECT_NE(TempDataFolder::read(logPath()).find("RECV MSG Proto:"), std::string::npos);

    const std::pair<std::string, std::string> outputs[] = {
        {"log", TempDataFolder::read(logPath())},  {"journal", TempDataFolder::read(journalPath())},
        {"trace", TempDataFolder::read(trace)},    {"console", helmo.output()},
        {"helmol.config", TempDataFolder::read(mainPath())}};
    for (const auto& [name, text] : outputs) {
        for (const std::string& value :
             {user, password, key, clientUser, clientPassword, receipts, voucher}) {
            EXPECT_EQ(text.find(value), std::string::npos) << value << " in the " << name;
        }
    }
}

TEST_F(HelmoProgram, UnderADebuggerLogsGoToTheConsoleOnly) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    writeOwnPortRange();
    HelmoProcess helmo(environment(false), {"/usr/bin/strace", "-f", "-o", "/dev/null"});
    std::vector<std::string> tags = journalTags(1);
    if (tags.empty() && !helmo.running()) GTEST_SKIP() << "tracing is not allowed here";
    ASSERT_FALSE(tags.empty());
    EXPECT_TRUE(std::filesystem::exists(mainPath()));
    EXPECT_FALSE(std::filesystem::exists(logPath()));
}

TEST_F(HelmoProgram, ServiceReportsReadyAndStopsInOrderOnSigterm) {
    writeOwnPortRange();
    FakeNotifySocket notify(notifyPath());
    HelmoProcess helmo(environment(true));
    ASSERT_TRUE(notify.waitFor("READY=1", seconds(30)));
    waitForLog("Root initialization: Apply settings to Drovane:");
    EXPECT_EQ(helmo.output(), "");  // not a console run
    // A status query only reports the status again.
    helmo.signal(SIGHUP);
    EXPECT_TRUE(notify.waitFor("READY=1", seconds(30), 2));
    EXPECT_TRUE(helmo.running());
    helmo.signal(SIGTERM);
    ASSERT_TRUE(helmo.waitExit(seconds(60)));
    EXPECT_EQ(helmo.status(), 0);
    EXPECT_TRUE(notify.waitFor("STOPPING=1", seconds(5)));
    std::string log = TempDataFolder::read(logPath());
    // The handler's lines in order; the start thread's teardown runs between the stop
    // request and "Service stopped" (it may overtake "Waiting stop").
    EXPECT_TRUE(inOrder(log, {"Start service stop", "Service stop requested", "Waiting stop",
                              "Service stopped"}))
        << log;
    EXPECT_TRUE(inOrder(log, {"Service stop requested",
                              "Drovane Application EXITING " + std::string(37, '*') + " \n",
                              "Application closed gracefully \n", "Service stopped"}))
        << log;
}

TEST_F(HelmoProgram, ServiceStoppedRightAfterStartExitsCleanly) {
    writeOwnPortRange();
    FakeNotifySocket notify(notifyPath());
    HelmoProcess helmo(environment(true));
    ASSERT_TRUE(notify.waitFor("READY=1", seconds(30)));
    helmo.signal(SIGTERM);  // most likely before Root has finished starting
    ASSERT_TRUE(helmo.waitExit(seconds(60)));
    EXPECT_EQ(helmo.status(), 0);
    EXPECT_NE(TempDataFolder::read(logPath()).find("Service stopped"), std::string::npos);
}

TEST_F(HelmoProgram, FailedStartExitsNonZero) {
    // Both candidates of the port range are taken: no port can be chosen.
    Listener first;
    ASSERT_TRUE(first.ok());
    Listener second(first.port() + 1);
    if (!second.ok()) GTEST_SKIP() << "the port after " << first.port() << " is in use";
    TempDataFolder::write(mainPath(), "{\"ApplServer\":{\"listening_port\":\"" +
                                          std::to_string(first.port()) + "\",\"range\":\"0\"}}");
    for (bool service : {false, true}) {
        std::unique_ptr<FakeNotifySocket> notify;
        if (service) notify = std::make_unique<FakeNotifySocket>(notifyPath());
        HelmoProcess helmo(environment(service));
        ASSERT_TRUE(helmo.waitExit(seconds(60))) << "service " << service;
        EXPECT_NE(helmo.status(), 0) << "service " << service;
        std::string log = TempDataFolder::read(logPath());
        EXPECT_TRUE(inOrder(log, {"Got an excetion unhandled", "Application closed gracefully "}));
        if (notify) {
            EXPECT_TRUE(notify->waitFor("STOPPING=1", seconds(5)));
        }
        std::filesystem::remove(logPath());
    }
}

TEST_F(HelmoProgram, FirstRequestOfAStartPassesTheHostGate) {
    // The web server serves as soon as it listens; a request that comes at once must not
    // meet a gate that does not know its port yet (before, about one start in thirty got
    // 403). Each start is sent a command on its first accepted connection.
    writeOwnPortRange();
    { auto first = startConsole(); }
    const int web = storedPorts().first;
    const std::string request = "GET /dvcmd/kordooperationprogress?operationCode=early HTTP/1.1\r\n" +
                                ServerTest::ownPage(static_cast<unsigned short>(web)) + "\r\n";
    // Bounded in count and in time: a sanitizer build starts far more slowly (thirty starts
    // took a minute under ThreadSanitizer beside other tests).
    constexpr int STARTS = TestSupport::SANITIZED ? 10 : 30;
    const auto budget = std::chrono::steady_clock::now() + seconds(30);
    std::map<std::string, int> statuses;
    for (int start = 0; start < STARTS && std::chrono::steady_clock::now() < budget; ++start) {
        HelmoProcess helmo(environment(false));
        ASSERT_TRUE(helmo.started());
        std::string answer;
        const auto end = std::chrono::steady_clock::now() + seconds(60);
        while (answer.empty() && std::chrono::steady_clock::now() < end && helmo.running()) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<unsigned short>(web));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(request.size())) {
                char buffer[4096];
                ssize_t n;
                while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
                if (answer.empty()) answer = "(closed without an answer)";
            }
            ::close(fd);
        }
        ASSERT_FALSE(answer.empty()) << "start " << start << ": the web port never accepted";
        const std::string status = answer.substr(0, answer.find("\r\n"));
        EXPECT_EQ(status.find(" 403 "), std::string::npos) << "start " << start << ": " << answer;
        ++statuses[status];
    }
    for (const auto& [status, count] : statuses) std::printf("%d x %s\n", count, status.c_str());
}

}  // namespace
