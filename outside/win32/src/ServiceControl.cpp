// Service control over systemd: see win32/ServiceControl.h.
#include "win32/ServiceControl.h"

#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace win32 {

// What a status handle points to. The single instance sits inside the Dispatcher, so callers
// neither allocate nor free it.
struct ServiceRegistration {
    std::string name;
};

namespace {

// State of the one service this process runs; guarded by mutex.
struct Dispatcher {
    std::mutex mutex;
    bool active = false;                 // inside startServiceCtrlDispatcher
    std::string serviceName;
    HandlerFunction handler = nullptr;
    ServiceRegistration registration;
    std::deque<unsigned long> pending;   // controls that came before the handler
    bool stoppedReported = false;
    // Starts as failure, so a service that returns without reporting STOPPED does not look
    // successful.
    int exitCode = 1;
};

Dispatcher& dispatcher() {
    static Dispatcher* d = new Dispatcher();  // never destroyed: the service thread may outlive main
    return *d;
}

unsigned long controlForSignal(int sig) {
    switch (sig) {
        case SIGTERM: return SERVICE_CONTROL_STOP;
        case SIGINT: return SERVICE_CONTROL_SHUTDOWN;
        // SIGHUP, the only other signal in the waited set.
        default: return SERVICE_CONTROL_INTERROGATE;
    }
}

// Hands queued controls to the handler, on the dispatcher thread, without the lock held.
void deliverPending() {
    Dispatcher& d = dispatcher();
    for (;;) {
        HandlerFunction handler = nullptr;
        unsigned long control = 0;
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            // Without a handler the controls stay queued for a later pass.
            if (!d.handler || d.pending.empty()) return;
            handler = d.handler;
            control = d.pending.front();
            d.pending.pop_front();
        }
        // The handler may report STOPPED through setServiceStatus, which takes the same
        // non-recursive mutex; calling it under the lock would deadlock.
        handler(control);
    }
}

}  // namespace

bool startServiceCtrlDispatcher(const ServiceTableEntry* table) {
    if (!table || !table[0].serviceName || !table[0].serviceProc) return false;
    const char* notifySocket = std::getenv("NOTIFY_SOCKET");
    // An empty value counts as unset. This return comes before signals or threads are touched, so
    // the caller can carry on as a console program.
    if (!notifySocket || !*notifySocket) return false;

    Dispatcher& d = dispatcher();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        // One dispatcher at a time; a later run, after this one ends, starts from the reset state
        // below.
        if (d.active) return false;
        d.active = true;
        d.serviceName = table[0].serviceName;
        d.registration.name = d.serviceName;
        d.handler = nullptr;
        d.pending.clear();
        d.stoppedReported = false;
        d.exitCode = 1;
    }

    // Blocked before the service thread starts, so every later thread inherits the mask
    // and the signals reach only the sigtimedwait below.
    sigset_t controls;
    sigemptyset(&controls);
    sigaddset(&controls, SIGTERM);
    sigaddset(&controls, SIGINT);
    sigaddset(&controls, SIGHUP);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &controls, &previous);

    std::atomic<bool> finished{false};
    // A writable copy, because argv needs char* and the table holds const text. The thread uses
    // name and finished by reference, so both must live until the join.
    std::string name = table[0].serviceName;
    ServiceMainFunction serviceMain = table[0].serviceProc;
    std::thread service([&finished, &name, serviceMain] {
        char* argv[] = {name.data(), nullptr};
        serviceMain(1, argv);
        finished = true;
    });

    while (!finished) {
        // The 100 ms limit lets the loop notice that the service has finished. It also delivers
        // early controls: a SIGTERM that came before registration is retried on each pass and
        // reaches the handler soon after it is set, with no new signal needed.
        timespec pause{0, 100 * 1000 * 1000};
        int sig = sigtimedwait(&controls, nullptr, &pause);
        if (sig > 0) {
            std::lock_guard<std::mutex> lock(dispatcher().mutex);
            d.pending.push_back(controlForSignal(sig));
        }
        deliverPending();
    }
    service.join();

    {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.active = false;
        // Only the handler and queue are cleared; the exit code stays for getServiceExitCode.
        d.handler = nullptr;
        d.pending.clear();
    }
    // Comes after the join, so the service thread ran entirely with the signals blocked. One still
    // pending now acts as the caller's own mask and handlers say.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return true;
}

ServiceStatusHandle registerServiceCtrlHandler(const char* serviceName, HandlerFunction handler) {
    Dispatcher& d = dispatcher();
    std::lock_guard<std::mutex> lock(d.mutex);
    // The name must equal the one in the table entry exactly. Registering again replaces the
    // handler and returns the same handle.
    if (!d.active || !serviceName || !handler || d.serviceName != serviceName) return nullptr;
    d.handler = handler;
    return &d.registration;
}

bool setServiceStatus(ServiceStatusHandle handle, const ServiceStatus* status) {
    if (!handle || !status) return false;
    Dispatcher& d = dispatcher();
    // States without a case, such as SERVICE_START_PENDING, are accepted and return true but send
    // nothing to systemd.
    switch (status->currentState) {
        case SERVICE_RUNNING:
            sd_notify(0, "READY=1\nSTATUS=running");
            break;
        case SERVICE_STOP_PENDING:
            sd_notify(0, "STOPPING=1");
            break;
        case SERVICE_STOPPED: {
            // Code 259 ends as 3, its low byte. Code 256 has a low byte of 0 and ends as 1, so
            // that it does not pass for success.
            unsigned long code = status->win32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR
                                     ? status->serviceSpecificExitCode
                                     : status->win32ExitCode;
            {
                std::lock_guard<std::mutex> lock(d.mutex);
                d.stoppedReported = true;
                // A process exit status has 8 bits; keep any failure non-zero.
                d.exitCode = code == 0 ? 0 : (code & 0xFF ? static_cast<int>(code & 0xFF) : 1);
            }
            sd_notify(0, "STOPPING=1\nSTATUS=stopped");
            break;
        }
        default:
            break;
    }
    return true;
}

int getServiceExitCode() {
    Dispatcher& d = dispatcher();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.stoppedReported ? d.exitCode : 1;
}

bool isDebuggerPresent() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 10, "TracerPid:") == 0) {
            // strtol skips the blank after the 10-character label. If the file cannot be read or
            // lacks the line, the answer is false.
            return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
        }
    }
    return false;
}

}  // namespace win32
