// Linked into every test program: when the program crashes (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT), gdb attaches in batch mode and prints every thread's stack to stderr before the
// program dies of the signal, so a crash seen once in CI shows its cause in the test output.
// Sanitizer builds print their own reports and keep their handlers.
// (gcc says so with __SANITIZE_*__, clang with __has_feature.)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CRASH_TRACE_SANITIZED 1
#endif
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(CRASH_TRACE_SANITIZED)

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

const int SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Only async-signal-safe calls from here on.
void writeText(const char* text) {
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text, std::strlen(text));
}

void decimal(long value, char* out) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0) *out++ = digits[--n];
    *out = '\0';
}

void onCrash(int signal) {
    static volatile sig_atomic_t entered = 0;
    if (!entered) {
        entered = 1;
        char pid[24];
        decimal(static_cast<long>(::getpid()), pid);
        writeText("\n*** Crashed with signal ");
        char number[24];
        decimal(signal, number);
        writeText(number);
        writeText(": stacks of every thread follow ***\n");
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
            ::execlp("gdb", "gdb", "-p", pid, "-batch", "-nx", "-q", "-ex", "set pagination off",
                     "-ex", "thread apply all bt", static_cast<char*>(nullptr));
            writeText("(gdb is not installed: no stacks)\n");
            ::_exit(127);
        }
        if (child > 0) {
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    // Die of the same signal, as without this handler.
    std::signal(signal, SIG_DFL);
    ::raise(signal);
}

struct InstallCrashTrace {
    InstallCrashTrace() {
        // Let the gdb child attach to us whatever the ptrace policy.
        ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        struct sigaction action {};
        action.sa_handler = onCrash;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_NODEFER;
        for (int signal : SIGNALS) ::sigaction(signal, &action, nullptr);
    }
} installCrashTrace;

}  // namespace

#endif
