// Entry of the main program: runs as the service "TolvaneDrovane" when systemd started it,
// otherwise in this console. The start routine builds Root on its own stack and runs it
// until the stop event; in service mode the control handler (dispatcher thread) and the
// start routine (service thread) meet through the FINISHED and HANDLER_DONE events so
// that STOPPED is reported only after the teardown.
#include <malloc.h>
#include <sys/resource.h>
#include <unicode/putil.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "Gondal/DeveloperConfig.h"
#include "Gondal/FileOverride.h"
#include "Gondal/ProgramFolder.h"
#include "Pexo/Logger.h"
#include "Pexo/NewestFileLog.h"
#include "app/Root.h"
#include "core/ApplicationContext.h"
#include "core/HelmoSystemInfoWin.h"
#include "core/ShippedDocumentRoot.h"
#include "core/UnreadableConfiguration.h"
#include "platform/Event_T.h"
#include "platform/FileUtils.h"
#include "win32/InstanceLock.h"
#include "win32/ServiceControl.h"

namespace {

const char* const kServiceName = "TolvaneDrovane";

Event_T<> finishedEvent;     // FINISHED: the start routine has ended
Event_T<> handlerDoneEvent;  // HANDLER_DONE: the handler has reported STOPPED

// Shared by the handler and the start routine; guarded by stateMutex.
std::mutex stateMutex;
bool stopFlag = false;        // a stop control has begun
bool startFinished = false;   // the start routine has ended
Root* runningRoot = nullptr;  // the Root being run, null before and after
unsigned long exitCode = 0;   // 0 after a clean run, 1 after a failed start

win32::ServiceStatus serviceStatus = [] {
    win32::ServiceStatus status;
    status.serviceType = win32::SERVICE_WIN32_OWN_PROCESS | win32::SERVICE_WIN32_SHARE_PROCESS;
    status.controlsAccepted = win32::SERVICE_ACCEPT_STOP | win32::SERVICE_ACCEPT_SHUTDOWN;
    return status;
}();
win32::ServiceStatusHandle statusHandle = nullptr;
std::mutex statusMutex;  // guards serviceStatus: the handler and the service thread report

// Sets the state (and exit code) of the record and reports it; a state of 0 reports the
// record unchanged.
void reportStatus(unsigned long state, unsigned long code = 0) {
    std::lock_guard<std::mutex> lock(statusMutex);
    if (state != 0) {
        serviceStatus.currentState = state;
        serviceStatus.win32ExitCode =
            code == 0 ? win32::NO_ERROR : win32::ERROR_SERVICE_SPECIFIC_ERROR;
        serviceStatus.serviceSpecificExitCode = code;
    }
    win32::setServiceStatus(statusHandle, &serviceStatus);
}

void log(int level, const char* tag, const std::string& text) {
    Pexo::Logger::instance().log(level, tag, text);
}

void reportStopped(unsigned long code) { reportStatus(win32::SERVICE_STOPPED, code); }

const char* const kLogPattern = "Helmo-%04d.log";
constexpr unsigned kLogFiles = 10;

// Two programs on one data folder would take each other's ports and files, and write the
// same charts onto the same card. The one that comes second says why, on its console and
// as one line in the running one's log (never rolling its files), and ends having written
// nothing else. So does a start that cannot take the lock at all.
bool refuseSecondStart(const std::string& folder, const win32::InstanceLock& lock) {
    if (lock.held()) return false;
    const std::string text =
        (lock.heldElsewhere() ? "Another Helmo runs on the data folder " + folder + " (" +
                                    lock.reason() + ")"
                              : "The data folder " + folder + " cannot be taken (" +
                                    lock.reason() + ")") +
        ": this start ends without serving";
    std::fprintf(stderr, "%s\n", text.c_str());
    Pexo::Logger& logger = Pexo::Logger::instance();
    logger.addPolicy(new Pexo::LogToNewestFilePolicy(folder, kLogPattern, kLogFiles));
    logger.log(6, "StartMain", text);
    logger.removeAllPolicies();
    return true;
}

// Runs Root from start to shutdown. False when the start failed; the caller reports it.
bool StartMain() {
    HelmoSystemInfoWin* info = nullptr;
    try {
        info = &HelmoSystemInfoWin::processInstance();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Helmo cannot start: %s\n", e.what());
    }

    bool ok = false;
    std::unique_ptr<win32::InstanceLock> instance;
    if (info) {
        instance = std::make_unique<win32::InstanceLock>(info->getDataDirectory(), "Helmo.lock");
        if (refuseSecondStart(info->getDataDirectory(), *instance)) info = nullptr;
    }
    if (info) {
        const std::string folder = info->getDataDirectory();
        // Under a debugger the lines go to the console only; the policy is not even built,
        // since building it opens a log file.
        if (win32::isDebuggerPresent()) {
            Pexo::Logger::instance().logToConsole(true);
        } else {
            Pexo::Logger::instance().addPolicy(
                new Pexo::LogToRollingFilePolicy(folder, kLogPattern, kLogFiles, 5242880));
        }
        const std::string icuData = folder + pathSeparator() + "i18n";
        u_setDataDirectory(icuData.c_str());
        log(3, "StartMain", "================= start application =========================");
        ShippedDocumentRoot::seed(info->getDocumentRootDefault(), Gondal::shippedFolder() + "/www");
        // Read before the log was open; left where it is (the program never writes it), for
        // the user to mend there.
        const std::string installProblem = whyUnreadable(folder + pathSeparator() + "install.config");
        if (!installProblem.empty()) {
            log(5, "StartMain", "Unreadable install settings, their values stay empty: " + installProblem);
        }

        try {
            Root root;
            bool stopPending;
            {
                std::lock_guard<std::mutex> lock(stateMutex);
                runningRoot = &root;
                stopPending = stopFlag;
            }
            // A stop that came before Root existed ends the run as soon as it is set up.
            if (stopPending) root.stop();
            try {
                root.start();
                Root* contextRoot = ApplicationContext::getInstance().getRoot();
                (contextRoot ? contextRoot : &root)->shutdown();
                ApplicationContext::getInstance().getDrovaneRoot().shutdown();
                ok = true;
            } catch (...) {
                log(6, "StartMain", "Got an excetion unhandled");
                // The core library's threads still deliver: stop them before Root and its
                // listeners go.
                try {
                    root.shutdown();
                    ApplicationContext::getInstance().getDrovaneRoot().shutdown();
                } catch (...) {
                }
            }
            std::lock_guard<std::mutex> lock(stateMutex);
            runningRoot = nullptr;
        } catch (...) {
            // Root's constructor failed.
            log(6, "StartMain", "Got an excetion unhandled");
            std::lock_guard<std::mutex> lock(stateMutex);
            runningRoot = nullptr;
        }
        log(3, "StartMain", "Application closed gracefully ");
    }

    bool waitForHandler;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        startFinished = true;
        exitCode = ok ? 0 : 1;
        waitForHandler = stopFlag;
    }
    finishedEvent.signal();
    if (waitForHandler) handlerDoneEvent.wait();
    Pexo::Logger::instance().removeAllPolicies();
    return ok;
}

void ControlHandler(unsigned long control) {
    if (control != win32::SERVICE_CONTROL_STOP && control != win32::SERVICE_CONTROL_SHUTDOWN) {
        reportStatus(0);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // Nothing left to stop, or a stop already under way: report what holds.
        if (startFinished || stopFlag) {
            reportStatus(0);
            return;
        }
        stopFlag = true;
        log(3, "ControlHandler", "Start service stop");
        // Under the lock, so the start routine cannot destroy this Root meanwhile. Without
        // a Root yet, the start routine sees the flag when it registers one.
        if (runningRoot) runningRoot->stop();
    }
    log(3, "ControlHandler", "Waiting stop");
    finishedEvent.wait();
    unsigned long code;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        code = exitCode;
    }
    log(3, "ControlHandler", "Service stopped");
    reportStopped(code);
    handlerDoneEvent.signal();
}

void ServiceMain(unsigned long, char**) {
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        serviceStatus.currentState = win32::SERVICE_START_PENDING;  // never reported
        statusHandle = win32::registerServiceCtrlHandler(kServiceName, ControlHandler);
        if (!statusHandle) return;
    }
    reportStatus(win32::SERVICE_RUNNING);
    StartMain();
    bool handlerReports;
    unsigned long code;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        handlerReports = stopFlag;
        code = exitCode;
    }
    // Without a stop control (a failed start) the service reports its own end.
    if (!handlerReports) reportStopped(code);
}

// A card write holds each new copy open until all are on the card (thousands for a card
// of small charts): the soft open-file limit goes up to the hard one.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main() {
    // Before any thread: no request reads a file with more rights than the service's own
    // user has; the card operations raise the override only beneath a card's root.
    Gondal::FileOverride::dropAtStart();
    raiseOpenFileLimit();
    // The web workers and a thread per card operation would otherwise each get a
    // heap arena of their own (up to eight per core), and every arena keeps what it touched.
    mallopt(M_ARENA_MAX, 4);
    // Buffers of 8 MiB and more (the texts of large bodies and documents) are mapped on their
    // own and go back to the system when freed; left to itself, malloc raises this bound to
    // 32 MiB at the first such free, and then each 16 MiB body stays in an arena. Smaller
    // ones (a document of some megabytes: its text, the parser's) come from the arenas and
    // serve the next document, instead of fresh pages faulted in each time; the documents'
    // budget hands the arenas' free memory back after a large document.
    mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
    Gondal::DeveloperConfig::initConfig(0);
    const win32::ServiceTableEntry table[] = {{kServiceName, ServiceMain}, {nullptr, nullptr}};
    if (!win32::startServiceCtrlDispatcher(table)) {
        std::printf("Running as application...");
        std::fflush(stdout);
        return StartMain() ? 0 : 1;
    }
    return win32::getServiceExitCode();
}
