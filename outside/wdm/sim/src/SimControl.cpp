/*
 * Offers a Unix domain socket on which text commands are answered, one line back for each line
 * sent. The server side binds the path and leaves one detached thread accepting connections and
 * passing lines to the handler. The client side opens a connection for each command and returns
 * the answer. Both use the same address building and full-write loop.
 */
#include "usbsim/SimControl.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace usbsim {

namespace {

// Longest command line read; a longer one is answered with an error and the connection
// closed.
constexpr size_t MAX_LINE = 4096;

bool addressOf(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, so that the zeros set above still end it.
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    return true;
}

// send() may take only part of the text, so the loop goes on from the first unsent byte.
// MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Serves one connection: every line it sends gets one answer line.
void serve(int fd, const SimControl::Handler& handler) {
    std::string buffer;
    char chunk[512];
    for (;;) {
        const size_t end = buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!writeAll(fd, handler(line) + "\n")) return;
            continue;
        }
        // Reached only while no newline is buffered, so several short lines sent at once are not
        // added up.
        if (buffer.size() > MAX_LINE) {
            writeAll(fd, "error line too long\n");
            return;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace

bool SimControl::start(const std::string& path, Handler handler) {
    sockaddr_un address;
    if (!addressOf(path, address)) return false;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return false;
    ::unlink(path.c_str());
    // The mode is set before listen(), so no client can connect while the socket file still has
    // its default permissions.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(listener, 4) != 0) {
        ::close(listener);
        return false;
    }
    // Lives as long as the process, like the machine it drives.
    std::thread([listener, handler = std::move(handler)] {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            // Connections are served one after another on this thread; a further client waits in
            // the listen queue.
            serve(fd, handler);
            ::close(fd);
        }
    }).detach();
    return true;
}

// An empty string means failure or an empty answer. Reading stops at the newline or when the
// server closes, keeping what came.
std::string SimControl::send(const std::string& path, const std::string& line) {
    sockaddr_un address;
    if (!addressOf(path, address)) return "";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        writeAll(fd, line + "\n")) {
        char c = 0;
        for (;;) {
            const ssize_t n = ::recv(fd, &c, 1, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || c == '\n') break;
            reply.push_back(c);
        }
    }
    ::close(fd);
    return reply;
}

}  // namespace usbsim
