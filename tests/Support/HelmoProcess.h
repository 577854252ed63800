// Runs the real Helmo program as a child process for black-box tests: its own environment
// (PROGRAMDATA and friends), stdout captured (stderr when asked), signals, exit status. The child is killed
// when the object dies while it still runs.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

class HelmoProcess {
public:
    // env: variables set for the child (an empty value unsets the variable); tracer: a
    // program (with its arguments) that runs Helmo under it, such as strace; captureErrors:
    // stderr goes to errors() instead of the test's own (for a child that writes little
    // there: one that fills the pipe waits for a reader).
    explicit HelmoProcess(const std::map<std::string, std::string>& env,
                          const std::vector<std::string>& tracer = {}, bool captureErrors = false) {
        int out[2];
        if (::pipe(out) != 0) return;
        int err[2] = {-1, -1};
        if (captureErrors && ::pipe(err) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // Its own process group (a tracer and its tracee die together), and no
            // survivor when the test itself is killed.
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            if (captureErrors) {
                ::dup2(err[1], 2);
                ::close(err[0]);
                ::close(err[1]);
            }
            for (const auto& [name, value] : env) {
                if (value.empty()) ::unsetenv(name.c_str());
                else ::setenv(name.c_str(), value.c_str(), 1);
            }
            std::vector<char*> argv;
            for (const std::string& arg : tracer) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(const_cast<char*>(HELMO_BINARY));
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid_ > 0) ::setpgid(pid_, pid_);  // also here, so the group exists at once
        ::close(out[1]);
        stdout_ = out[0];
        ::fcntl(stdout_, F_SETFL, O_NONBLOCK);
        if (captureErrors) {
            ::close(err[1]);
            stderr_ = err[0];
            ::fcntl(stderr_, F_SETFL, O_NONBLOCK);
        }
    }
    ~HelmoProcess() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);  // the whole group: a traced Helmo outlives its tracer
            if (!exited_) ::waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) ::close(stdout_);
        if (stderr_ >= 0) ::close(stderr_);
    }
    HelmoProcess(const HelmoProcess&) = delete;
    HelmoProcess& operator=(const HelmoProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int sig) { ::kill(pid_, sig); }

    // What the child wrote to stdout so far.
    std::string output() { return drain(stdout_, output_); }
    // What the child wrote to stderr so far, when captured.
    std::string errors() { return drain(stderr_, errors_); }

    // True when the child ended within the time; status() then holds its exit status
    // (128 + signal number when a signal ended it).
    bool waitExit(std::chrono::seconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!exited_) {
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    bool running() {
        if (exited_) return false;
        return !waitExit(std::chrono::seconds(0));
    }
    int status() const { return status_; }

private:
    static const std::string& drain(int fd, std::string& text) {
        char buffer[4096];
        ssize_t n;
        while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
        return text;
    }

    pid_t pid_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string output_;
    std::string errors_;
    bool exited_ = false;
    int status_ = -1;
};

// A unix datagram socket that stands in for systemd's notify socket.
class FakeNotifySocket {
public:
    explicit FakeNotifySocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        ::unlink(path.c_str());
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~FakeNotifySocket() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

    // Collects datagrams until `times` of them contain text or the time is up; true when
    // seen that often.
    bool waitFor(const std::string& text, std::chrono::seconds limit, int times = 1) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int seen = 0;
            for (const std::string& message : messages_) {
                if (message.find(text) != std::string::npos) ++seen;
            }
            if (seen >= times) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
                char buffer[4096];
                ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
                if (n > 0) messages_.emplace_back(buffer, n);
            }
        }
    }
    const std::vector<std::string>& messages() const { return messages_; }

private:
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> messages_;
};
