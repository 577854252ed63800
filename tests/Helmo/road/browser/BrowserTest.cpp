// The web front in a real browser. The Helmo program runs as a child process with the real
// card plug-in and one card folder that the drive table names as a removable drive; its
// document root holds a small card-write page (pages/cardWrite.html). Headless Chromium
// loads that page from the service itself, or the same page from a server of the test's
// own on another port (a foreign origin), and prints the page's DOM once the page has
// marked itself done; the test reads the answers the page shows, the card and the journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HelmoProcess.h"
#include "PercentEncoded.h"
#include "RunningRoot.h"
#include "ServerTestSupport.h"
#include "TempDataFolder.h"
#include "TestFiles.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using TestSupport::chartFile;
using TestSupport::readFile;
using TestSupport::writeFile;

const std::string PAGE = "cardWrite.html";

// The text of the element with that id in a serialized DOM (up to its first child element),
// with the serializer's entities decoded; nothing when the page has no such element.
std::optional<std::string> elementText(const std::string& dom, const std::string& id) {
    const size_t at = dom.find(" id=\"" + id + "\"");
    if (at == std::string::npos) return std::nullopt;
    const size_t start = dom.find('>', at);
    if (start == std::string::npos) return std::nullopt;
    const size_t end = dom.find('<', start + 1);
    const std::string raw = dom.substr(start + 1, end == std::string::npos ? end : end - start - 1);
    static const std::pair<const char*, const char*> entities[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&nbsp;", "\xC2\xA0"}};
    std::string text;
    for (size_t i = 0; i < raw.size();) {
        bool decoded = false;
        for (const auto& [entity, character] : entities) {
            const std::string name = entity;
            if (raw.compare(i, name.size(), name) == 0) {
                text += character;
                i += name.size();
                decoded = true;
                break;
            }
        }
        if (!decoded) text += raw[i++];
    }
    return text;
}

// What the card-write page shows, for failure messages.
std::string shown(const std::string& dom) {
    std::string text;
    for (const char* id : {"list", "program", "progress", "status"})
        text += std::string(id) + ": " + elementText(dom, id).value_or("(missing)") + "\n";
    return text;
}

using TestSupport::percentEncoded;

// Serves one page on a loopback port of its own (any other path gets 404): to the browser
// a site other than the service. Connections are served side by side on one thread, so a
// connection the browser opens ahead and never uses holds nobody up.
class PageServer {
public:
    PageServer(std::string name, std::string page)
        : name_(std::move(name)), page_(std::move(page)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
            ::pipe2(stop_, O_CLOEXEC) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~PageServer() {
        if (thread_.joinable()) {
            (void)!::write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {listener_, stop_[0], stop_[1]})
            if (fd >= 0) ::close(fd);
    }
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    unsigned short port() const { return port_; }

private:
    struct Connection {
        int fd;
        std::string head;
    };

    void serve() {
        std::vector<Connection> connections;
        for (;;) {
            std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const Connection& c : connections) fds.push_back({c.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) break;
            if (fds[1].revents & POLLIN) {
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) connections.push_back({fd, ""});
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                Connection& c = connections[i - 2];
                char buffer[4096];
                const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
                if (n > 0) c.head.append(buffer, static_cast<size_t>(n));
                if (n > 0 && c.head.find("\r\n\r\n") == std::string::npos) continue;
                if (n > 0) answer(c);
                ::close(c.fd);
                c.fd = -1;
            }
            connections.erase(std::remove_if(connections.begin(), connections.end(),
                                             [](const Connection& c) { return c.fd < 0; }),
                              connections.end());
        }
        for (const Connection& c : connections) ::close(c.fd);
    }

    void answer(const Connection& c) {
        const std::string wanted = "GET /" + name_;
        const bool page = c.head.compare(0, wanted.size(), wanted) == 0 &&
                          (c.head[wanted.size()] == '?' || c.head[wanted.size()] == ' ');
        const std::string body = page ? page_ : "Not found\n";
        const std::string response =
            std::string(page ? "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                             : "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n") +
            "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
            body;
        size_t sent = 0;
        while (sent < response.size()) {
            const ssize_t n =
                ::send(c.fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    }

    std::string name_;
    std::string page_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    unsigned short port_ = 0;
    std::thread thread_;
};

std::string findChromium() {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        const size_t end = folders.find(':', start);
        const std::string folder =
            folders.substr(start, end == std::string::npos ? end : end - start);
        const std::string candidate = (folder.empty() ? "." : folder) + "/chromium";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) return "";
        start = end + 1;
    }
}

struct BrowserRun {
    bool ended = false;    // the browser exited within the time limit
    std::string dom;       // what it printed
    std::string messages;  // its diagnostics
};

// Loads url in headless Chromium with a fresh profile in folder and gives the DOM it printed
// when the page was loaded and had nothing left to do. Timers run on virtual time, which
// stands still while a request is under way: the page's polls follow the service's pace,
// and an idle page is printed at once. The real-time limit only ends a browser that hangs.
BrowserRun runBrowser(const std::string& url, const std::string& folder) {
    BrowserRun run;
    const std::string chromium = findChromium();
    if (chromium.empty()) {
        run.messages = "chromium is not installed (scripts/deps.sh installs it)";
        return run;
    }
    fs::create_directories(folder);
    const std::vector<std::string> args = {chromium,
                                           "--headless",
                                           "--no-sandbox",
                                           "--disable-gpu",
                                           "--disable-dev-shm-usage",
                                           "--disable-background-networking",
                                           "--disable-component-update",
                                           "--disable-sync",
                                           "--disable-extensions",
                                           "--no-first-run",
                                           "--no-default-browser-check",
                                           "--disable-quic",
                                           "--user-data-dir=" + folder + "/profile",
                                           "--virtual-time-budget=600000",
                                           "--dump-dom",
                                           url};
    const std::string errors = folder + "/chromium.log";
    // Nothing of the user's home is read or written.
    std::vector<std::string> environment = {"HOME=" + folder,
                                            "XDG_CONFIG_HOME=" + folder + "/config",
                                            "XDG_CACHE_HOME=" + folder + "/cache"};
    for (char** variable = environ; *variable; ++variable) {
        const std::string entry = *variable;
        if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_CONFIG_HOME=", 0) != 0 &&
            entry.rfind("XDG_CACHE_HOME=", 0) != 0)
            environment.push_back(entry);
    }
    // Everything the child needs is made before the fork: the test may run other threads.
    std::vector<char*> argv, envp;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int out[2];
    if (err < 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        run.messages = "cannot start chromium";
        return run;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out[1], 1);
        ::dup2(err, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err);
    if (pid < 0) {
        ::close(out[0]);
        return run;
    }
    ::setpgid(pid, pid);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    // The browser's helpers may keep the pipe open after it exits: its exit ends the wait.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(200);
    bool closed = false;
    auto drain = [&] {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) run.dom.append(buffer, n);
        if (n == 0) closed = true;
    };
    int status = 0;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        ::poll(&p, closed ? 0 : 1, 100);
        drain();
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            drain();
            run.ended = true;
            break;
        }
        if (std::chrono::steady_clock::now() > limit) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
    }
    ::kill(-pid, SIGKILL);  // helpers left behind
    ::close(out[0]);
    run.messages = readFile(errors);
    if (run.ended && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        run.messages += "\nchromium ended with status " + std::to_string(status);
    if (run.messages.size() > 4000)
        run.messages = "..." + run.messages.substr(run.messages.size() - 4000);
    return run;
}

// The Helmo program with the real card plug-in, one empty card folder as the only
// removable drive, two chart files of cartridge CC1 in its chart folder, and the card-write
// page in its document root.
class BrowserCardWrite : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(card());
        writeFile(charts() + "/CHARTS/CC1/a.korb", a_);
        writeFile(charts() + "/CHARTS/CC1/b.korb", b_);
        writeFile(folder_.root() + "/drives", "2\t" + card() + "\n");
        writeFile(folder_.data() + "/www/" + PAGE, readFile(PAGE_FOLDER "/" + PAGE));
        ServerTest::storeFreePorts(folder_.root(), charts());
        helmo_ = std::make_unique<HelmoProcess>(
            std::map<std::string, std::string>{{"PROGRAMDATA", folder_.root()},
                                               {"DROVANE_JOURNAL", journalPath()},
                                               {"DROVANE_PLUGIN_PATH", KORDO_PLUGIN},
                                               {"VEXA_DRIVE_TABLE", folder_.root() + "/drives"},
                                               {"VEXA_VOLUME_LOG", folder_.root() + "/volume.log"},
                                               {"VEXA_DEV_LOG_LEVEL", "1"},
                                               {"NOTIFY_SOCKET", ""}});
        ASSERT_TRUE(helmo_->started());

        // The stored port may have been taken meanwhile: the log names the one chosen.
        const std::string marker = "Starting web server on port ";
        std::string log;
        ASSERT_TRUE(ServerTest::waitFor(
            [&] {
                log = readFile(logPath());
                return log.find(marker) != std::string::npos;
            },
            60000))
            << "the program did not start its web server";
        port_ =
            static_cast<unsigned short>(std::atoi(log.c_str() + log.find(marker) + marker.size()));
        ASSERT_NE(port_, 0);
        // Ready when its commands are answered (the listeners are bound after the start).
        ASSERT_TRUE(ServerTest::waitFor(
            [&] {
                const std::string answer =
                    ServerTest::get(port_, "/dvcmd/kordooperationprogress?operationCode=ping",
                                    ServerTest::ownPage(port_));
                return answer.rfind("HTTP/1.1 200", 0) == 0;
            },
            60000))
            << "the program does not answer commands";
    }

    std::string card() const { return folder_.root() + "/card"; }
    std::string charts() const { return folder_.root() + "/charts"; }
    std::string logPath() const { return folder_.data() + "/Helmo-0000.log"; }
    std::string journalPath() const { return folder_.root() + "/journal.jsonl"; }
    std::string browserFolder() const { return folder_.root() + "/browser"; }
    std::string service() const { return "127.0.0.1:" + std::to_string(port_); }

    // The page's DOM once it is done; the test fails when the page never got there.
    std::string pageDom(const std::string& url) {
        const BrowserRun run = runBrowser(url, browserFolder());
        EXPECT_TRUE(run.ended) << "the browser did not end: " << run.messages;
        EXPECT_TRUE(elementText(run.dom, "done").has_value())
            << "the page did not finish\nDOM: " << run.dom << "\nbrowser: " << run.messages;
        return run.dom;
    }

    TempDataFolder folder_;
    const std::string a_ = chartFile(5000, 1);
    const std::string b_ = chartFile(70000, 2);
    std::unique_ptr<HelmoProcess> helmo_;
    unsigned short port_ = 0;
};

TEST_F(BrowserCardWrite, OwnPageListsTheCardWritesItAndFollowsTheProgressToTheEnd) {
    const std::string dom = pageDom("http://" + service() + "/" + PAGE + "?op=own");
    ASSERT_FALSE(HasFailure());

    const json list = json::parse(elementText(dom, "list").value_or(""), nullptr, false);
    ASSERT_TRUE(list.is_object()) << shown(dom);
    EXPECT_EQ(list["result"]["errorCode"], "success") << list.dump();
    ASSERT_EQ(list["deviceList"].size(), 1u) << list.dump();
    EXPECT_EQ(list["deviceList"][0]["deviceName"].get<std::string>().rfind(card(), 0), 0u)
        << list.dump();

    // The write command is answered with the redirect to the progress page at its Init.
    EXPECT_NE(elementText(dom, "program")
                  .value_or("")
                  .find("kordoOperationProgress.html?operationCode=own-w&progressFlag=copying"),
              std::string::npos)
        << shown(dom);
    EXPECT_EQ(elementText(dom, "status"), "completed") << shown(dom);
    const json record = json::parse(elementText(dom, "progress").value_or(""), nullptr, false);
    ASSERT_TRUE(record.is_object()) << shown(dom);
    EXPECT_EQ(record["progress"], "100.000000") << record.dump();

    EXPECT_EQ(readFile(card() + "/CHARTS/own/a.korb"), a_);
    EXPECT_EQ(readFile(card() + "/CHARTS/own/b.korb"), b_);
}

TEST_F(BrowserCardWrite, PageOfAnotherOriginGetsNothingDone) {
    PageServer foreign(PAGE, readFile(PAGE_FOLDER "/" + PAGE));
    ASSERT_NE(foreign.port(), 0);
    // The page is given what the device list would have told it, so that its write would
    // reach the card if the service took it.
    const std::string dom =
        pageDom("http://127.0.0.1:" + std::to_string(foreign.port()) + "/" + PAGE +
                "?op=foreign&web=" + service() + "&device=" + percentEncoded(card()) +
                "&slot=" + percentEncoded(card()));
    ASSERT_FALSE(HasFailure());

    EXPECT_EQ(elementText(dom, "list"), "refused") << shown(dom);
    EXPECT_EQ(elementText(dom, "program").value_or("").rfind("refused", 0), 0u) << shown(dom);
    EXPECT_EQ(elementText(dom, "status"), "refused") << shown(dom);

    // The commands reached the web front, which refused each before any event: nothing can
    // follow them.
    for (const char* command : {"enumeratedevices", "program", "kordooperationprogress"}) {
        EXPECT_NE(readFile(logPath()).find(
                      std::string("Refused a command from another site: NEW_REQUEST.") + command),
                  std::string::npos)
            << command;
    }
    EXPECT_TRUE(fs::is_empty(card()));
    EXPECT_EQ(readFile(journalPath()).find("foreign-"), std::string::npos);
}

}  // namespace
