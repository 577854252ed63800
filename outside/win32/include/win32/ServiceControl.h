// The service control manager of Windows, mapped to systemd.
//
// The dispatcher succeeds only when the process runs under systemd (NOTIFY_SOCKET is
// set); otherwise it fails at once and the caller runs as a console program. In service
// mode it blocks SIGTERM, SIGINT and SIGHUP in every thread, runs the service's main
// routine on a thread of its own and turns those signals into controls for the registered
// handler on the calling (dispatcher) thread: SIGTERM is STOP, SIGINT SHUTDOWN and SIGHUP
// INTERROGATE. A RUNNING report becomes "READY=1", a STOPPED report "STOPPING=1", and the
// exit code of the last STOPPED report becomes the process's exit status (see
// getServiceExitCode).
#pragma once

namespace win32 {

using ServiceMainFunction = void (*)(unsigned long argc, char** argv);
using HandlerFunction = void (*)(unsigned long control);

struct ServiceTableEntry {
    const char* serviceName;       // null in the closing entry
    ServiceMainFunction serviceProc;
};

struct ServiceStatus {
    unsigned long serviceType = 0;
    unsigned long currentState = 0;
    unsigned long controlsAccepted = 0;
    unsigned long win32ExitCode = 0;
    unsigned long serviceSpecificExitCode = 0;
    unsigned long checkPoint = 0;
    unsigned long waitHint = 0;
};

// Opaque handle returned by registerServiceCtrlHandler; null on failure.
struct ServiceRegistration;
using ServiceStatusHandle = ServiceRegistration*;

// Service types, states, accepted controls and controls, with the Windows values.
constexpr unsigned long SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr unsigned long SERVICE_WIN32_SHARE_PROCESS = 0x20;
constexpr unsigned long SERVICE_STOPPED = 1;
constexpr unsigned long SERVICE_START_PENDING = 2;
constexpr unsigned long SERVICE_STOP_PENDING = 3;
constexpr unsigned long SERVICE_RUNNING = 4;
constexpr unsigned long SERVICE_ACCEPT_STOP = 1;
constexpr unsigned long SERVICE_ACCEPT_SHUTDOWN = 4;
constexpr unsigned long SERVICE_CONTROL_STOP = 1;
constexpr unsigned long SERVICE_CONTROL_INTERROGATE = 4;
constexpr unsigned long SERVICE_CONTROL_SHUTDOWN = 5;
constexpr unsigned long NO_ERROR = 0;
// win32ExitCode value that says the service-specific code holds the real one.
constexpr unsigned long ERROR_SERVICE_SPECIFIC_ERROR = 1066;

// Runs the first entry of table as the service and returns when its main routine has
// returned; false at once when the process was not started as a service.
bool startServiceCtrlDispatcher(const ServiceTableEntry* table);

// Registers the control handler of the running service; null outside service mode.
ServiceStatusHandle registerServiceCtrlHandler(const char* serviceName, HandlerFunction handler);

// Reports the status to systemd; false for a null handle or record.
bool setServiceStatus(ServiceStatusHandle handle, const ServiceStatus* status);

// Exit status for the process after the dispatcher returned: the code of the last STOPPED
// report (the service-specific code when win32ExitCode is ERROR_SERVICE_SPECIFIC_ERROR),
// or 1 when the service ended without reporting STOPPED.
int getServiceExitCode();

// True while a debugger traces the process (TracerPid in /proc/self/status is not 0).
bool isDebuggerPresent();

}  // namespace win32
