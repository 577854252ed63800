// The service dispatcher under a notify socket of the test's own: the status reports that
// reach it, the exit status taken from the last STOPPED report, and SIGTERM, SIGINT and
// SIGHUP sent to this process turned into controls on the dispatcher thread.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "win32/ServiceControl.h"

namespace {

using namespace std::chrono_literals;

constexpr char NAME[] = "StavoloTestService";

// A datagram socket bound in a test folder and named by NOTIFY_SOCKET, as systemd does.
class NotifySocket {
public:
    NotifySocket() {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = dir_ / "notify";
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    ~NotifySocket() {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(fd_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return bound_; }
    // The next message, or "" when none came within the limit.
    std::string receive(std::chrono::milliseconds limit = 10s) const {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return "";
        char buffer[512];
        const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
        return size > 0 ? std::string(buffer, static_cast<size_t>(size)) : "";
    }

private:
    TempDir dir_;
    int fd_ = -1;
    bool bound_ = false;
};

// What the service's main routine does in the running test; the handler records controls.
std::function<void(unsigned long, char**)> scenario;
std::mutex controlsMutex;
std::condition_variable controlsChanged;
std::vector<std::pair<unsigned long, std::thread::id>> controls;  // guarded by controlsMutex

void serviceMain(unsigned long argc, char** argv) { scenario(argc, argv); }

void handler(unsigned long control) {
    std::lock_guard<std::mutex> lock(controlsMutex);
    controls.emplace_back(control, std::this_thread::get_id());
    controlsChanged.notify_all();
}

// Waits until count controls have come; false after the limit.
bool waitControls(size_t count) {
    std::unique_lock<std::mutex> lock(controlsMutex);
    return controlsChanged.wait_for(lock, 30s, [count] { return controls.size() >= count; });
}

// Runs scenario as the service on this thread's dispatcher.
bool runService(std::function<void(unsigned long, char**)> what) {
    {
        std::lock_guard<std::mutex> lock(controlsMutex);
        controls.clear();
    }
    scenario = std::move(what);
    const win32::ServiceTableEntry table[] = {{NAME, serviceMain}, {nullptr, nullptr}};
    return win32::startServiceCtrlDispatcher(table);
}

bool report(win32::ServiceStatusHandle handle, unsigned long state, unsigned long exitCode = 0,
            unsigned long specific = 0) {
    win32::ServiceStatus status;
    status.serviceType = win32::SERVICE_WIN32_OWN_PROCESS;
    status.currentState = state;
    status.win32ExitCode = exitCode;
    status.serviceSpecificExitCode = specific;
    return win32::setServiceStatus(handle, &status);
}

bool blockedHere(int sig) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, sig) == 1;
}

// Waits until no signal sig waits for this process: the dispatcher has taken it.
bool waitTaken(int sig) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        sigset_t pending;
        sigpending(&pending);
        if (!sigismember(&pending, sig)) return true;
        std::this_thread::yield();
    }
    return false;
}

TEST(ServiceControl, WithoutANotifySocketTheProgramIsNoService) {
    bool ran = false;
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        if (value)
            ::setenv("NOTIFY_SOCKET", value, 1);
        else
            ::unsetenv("NOTIFY_SOCKET");
        EXPECT_FALSE(runService([&ran](unsigned long, char**) { ran = true; }));
    }
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(ran);
    EXPECT_EQ(win32::registerServiceCtrlHandler(NAME, handler), nullptr);
    EXPECT_FALSE(blockedHere(SIGTERM));
}

TEST(ServiceControl, AnIncompleteTableIsRefused) {
    NotifySocket notify;
    ASSERT_TRUE(notify.bound());
    const win32::ServiceTableEntry noName[] = {{nullptr, serviceMain}, {nullptr, nullptr}};
    const win32::ServiceTableEntry noMain[] = {{NAME, nullptr}, {nullptr, nullptr}};
    EXPECT_FALSE(win32::startServiceCtrlDispatcher(nullptr));
    EXPECT_FALSE(win32::startServiceCtrlDispatcher(noName));
    EXPECT_FALSE(win32::startServiceCtrlDispatcher(noMain));
    EXPECT_EQ(notify.receive(0ms), "");
}

// The service runs on a thread of its own with its name as the only argument, registers
// under that name only, and its reports reach the notify socket in order.
TEST(ServiceControl, StatusReportsReachTheNotifySocket) {
    NotifySocket notify;
    ASSERT_TRUE(notify.bound());
    const std::thread::id dispatcherThread = std::this_thread::get_id();
    std::vector<std::string> messages;
    ASSERT_TRUE(runService([&](unsigned long argc, char** argv) {
        EXPECT_NE(std::this_thread::get_id(), dispatcherThread);
        ASSERT_EQ(argc, 1u);
        EXPECT_STREQ(argv[0], NAME);
        EXPECT_EQ(argv[1], nullptr);
        // Only one dispatcher runs at a time, and only the running service registers.
        const win32::ServiceTableEntry again[] = {{NAME, serviceMain}, {nullptr, nullptr}};
        EXPECT_FALSE(win32::startServiceCtrlDispatcher(again));
        EXPECT_EQ(win32::registerServiceCtrlHandler("OtherService", handler), nullptr);
        EXPECT_EQ(win32::registerServiceCtrlHandler(NAME, nullptr), nullptr);
        const win32::ServiceStatusHandle handle = win32::registerServiceCtrlHandler(NAME, handler);
        ASSERT_NE(handle, nullptr);
        EXPECT_FALSE(win32::setServiceStatus(nullptr, nullptr));
        EXPECT_FALSE(win32::setServiceStatus(handle, nullptr));
        EXPECT_FALSE(report(nullptr, win32::SERVICE_RUNNING));
        for (unsigned long state :
             {win32::SERVICE_START_PENDING, win32::SERVICE_RUNNING, win32::SERVICE_STOP_PENDING,
              win32::SERVICE_STOPPED}) {
            EXPECT_TRUE(report(handle, state));
            if (state != win32::SERVICE_START_PENDING) messages.push_back(notify.receive());
        }
    }));
    // START_PENDING sends nothing: the next message is RUNNING's.
    EXPECT_EQ(messages, (std::vector<std::string>{"READY=1\nSTATUS=running", "STOPPING=1",
                                                  "STOPPING=1\nSTATUS=stopped"}));
    EXPECT_EQ(notify.receive(0ms), "");
    EXPECT_EQ(win32::getServiceExitCode(), 0);
    // The handler belonged to that run only.
    EXPECT_EQ(win32::registerServiceCtrlHandler(NAME, handler), nullptr);
}

// The exit status is the last STOPPED report's code, in the 8 bits a process has, never 0
// for a failure; 1 when the service ended without reporting STOPPED.
TEST(ServiceControl, ExitStatusComesFromTheLastStoppedReport) {
    NotifySocket notify;
    ASSERT_TRUE(notify.bound());
    const struct {
        std::vector<std::pair<unsigned long, unsigned long>> stopped;  // win32 code, specific
        int status;
    } cases[] = {
        {{{0, 0}}, 0},
        {{{5, 0}}, 5},
        {{{win32::ERROR_SERVICE_SPECIFIC_ERROR, 3}}, 3},
        {{{win32::ERROR_SERVICE_SPECIFIC_ERROR, 0}}, 0},
        {{{0x1FF, 0}}, 0xFF},
        {{{0x100, 0}}, 1},
        {{{win32::ERROR_SERVICE_SPECIFIC_ERROR, 0x200}}, 1},
        {{{7, 0}, {0, 0}}, 0},
        {{{0, 0}, {9, 0}}, 9},
        {{}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.stopped));
        ASSERT_TRUE(runService([&c](unsigned long, char**) {
            const auto handle = win32::registerServiceCtrlHandler(NAME, handler);
            ASSERT_NE(handle, nullptr);
            for (const auto& [code, specific] : c.stopped)
                EXPECT_TRUE(report(handle, win32::SERVICE_STOPPED, code, specific));
        }));
        EXPECT_EQ(win32::getServiceExitCode(), c.status);
        for (size_t i = 0; i < c.stopped.size(); ++i)
            EXPECT_EQ(notify.receive(), "STOPPING=1\nSTATUS=stopped");
    }
}

// Signals sent to the whole process, as systemd sends them, reach neither the service thread
// nor the default action: each becomes its control on the dispatcher thread, and the signal
// mask is as before once the dispatcher returned.
TEST(ServiceControl, SignalsBecomeControlsOnTheDispatcherThread) {
    NotifySocket notify;
    ASSERT_TRUE(notify.bound());
    ASSERT_FALSE(blockedHere(SIGTERM));
    const std::thread::id dispatcherThread = std::this_thread::get_id();
    const struct {
        int sig;
        unsigned long control;
    } cases[] = {{SIGTERM, win32::SERVICE_CONTROL_STOP},
                 {SIGINT, win32::SERVICE_CONTROL_SHUTDOWN},
                 {SIGHUP, win32::SERVICE_CONTROL_INTERROGATE},
                 {SIGTERM, win32::SERVICE_CONTROL_STOP}};
    ASSERT_TRUE(runService([&](unsigned long, char**) {
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) EXPECT_TRUE(blockedHere(sig));
        ASSERT_NE(win32::registerServiceCtrlHandler(NAME, handler), nullptr);
        for (size_t i = 0; i < std::size(cases); ++i) {
            ASSERT_EQ(::kill(::getpid(), cases[i].sig), 0);
            ASSERT_TRUE(waitControls(i + 1));
        }
    }));
    ASSERT_EQ(controls.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(strsignal(cases[i].sig));
        EXPECT_EQ(controls[i].first, cases[i].control);
        EXPECT_EQ(controls[i].second, dispatcherThread);
    }
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) EXPECT_FALSE(blockedHere(sig));
}

// A control that comes before the service registered its handler waits for the handler.
TEST(ServiceControl, AControlBeforeTheHandlerWaitsForIt) {
    NotifySocket notify;
    ASSERT_TRUE(notify.bound());
    ASSERT_TRUE(runService([](unsigned long, char**) {
        ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
        ASSERT_TRUE(waitTaken(SIGHUP));
        {
            std::lock_guard<std::mutex> lock(controlsMutex);
            EXPECT_TRUE(controls.empty());
        }
        ASSERT_NE(win32::registerServiceCtrlHandler(NAME, handler), nullptr);
        ASSERT_TRUE(waitControls(1));
    }));
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].first, win32::SERVICE_CONTROL_INTERROGATE);
}

}  // namespace
