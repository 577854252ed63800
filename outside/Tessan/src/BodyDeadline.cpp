/*
 * Gives each registered request body a deadline and shuts the receiving side of its socket when
 * the deadline passes. A reader registers with begin(), reports bytes through arrived() to earn
 * more time, and learns from end() whether it was cut off; Scope pairs begin() with end(). One
 * watcher thread sleeps until the earliest deadline and finds the socket by its address and ports.
 * The table of reads is shared under the mutex, which the watcher releases only while waiting.
 */
#include "BodyDeadline.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include "Pexo/Logger.h"

namespace Ruvel {
namespace WebServer {

namespace {

const char* const TAG = "Orvik::Ruvel::WebServer::BodyDeadline";

// The open socket of this process connected from remoteAddress:remotePort to localPort
// (IPv4: the server listens on 127.0.0.1 only); -1 when there is none.
int findSocket(const std::string& remoteAddress, int remotePort, int localPort) {
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return -1;
    int found = -1;
    while (dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which hold no number, and the descriptor opendir() itself is using
        // for this listing.
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(folder)) continue;
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t size = sizeof local;
        // getsockname() fails for files and pipes, so this also drops descriptors that are not
        // sockets.
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != localPort)
            continue;
        size = sizeof peer;
        // A listening socket has the same local port but no peer, so getpeername() fails and it is
        // passed over.
        if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
            ntohs(peer.sin_port) != remotePort)
            continue;
        char text[INET_ADDRSTRLEN] = {0};
        if (::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) && remoteAddress == text) {
            found = static_cast<int>(fd);
            break;
        }
    }
    ::closedir(folder);
    return found;
}

}  // namespace

void BodyDeadline::stopReading(const std::string& remoteAddress, int remotePort, int localPort) {
    const int fd = findSocket(remoteAddress, remotePort, localPort);
    // Only receiving is shut: a blocked read returns, while an answer can still be sent. The
    // descriptor stays open for its owner to close.
    if (fd >= 0) ::shutdown(fd, SHUT_RD);
}

// A rate of 0 becomes 1, because arrived() divides by it.
BodyDeadline::BodyDeadline(std::chrono::milliseconds limit, size_t bytesPerSecond)
    : limit_(limit), bytesPerSecond_(bytesPerSecond ? bytesPerSecond : 1),
      thread_([this] { watch(); }) {}

BodyDeadline::~BodyDeadline() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so the watcher cannot miss it between testing the flag and starting
        // to wait.
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

unsigned long BodyDeadline::begin(const std::string& remoteAddress, int remotePort,
                                  int localPort) {
    unsigned long token = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        token = next_++;
        reads_.emplace(token, Read{remoteAddress, remotePort, localPort, Clock::now() + limit_});
    }
    changed_.notify_all();
    return token;
}

void BodyDeadline::arrived(unsigned long token, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = reads_.find(token);
    if (it == reads_.end() || it->second.expired) return;
    // Time is added to the old deadline, not counted from now: at 65536 bytes per second, 32768
    // bytes add 500000 microseconds. The watcher needs no signal, since a deadline only moves
    // later and is looked up again on waking.
    it->second.deadline += std::chrono::microseconds(
        static_cast<long long>(bytes) * 1000000 / static_cast<long long>(bytesPerSecond_));
}

bool BodyDeadline::end(unsigned long token) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = reads_.find(token);
    if (it == reads_.end()) return false;
    const bool expired = it->second.expired;
    reads_.erase(it);
    return expired;
}

void BodyDeadline::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // At most one read per worker thread: a scan is cheap.
        auto next = reads_.end();
        // Expired reads stay listed until end() but are skipped, so each is cut once.
        for (auto it = reads_.begin(); it != reads_.end(); ++it)
            if (!it->second.expired && (next == reads_.end() || it->second.deadline < next->second.deadline))
                next = it;
        if (next == reads_.end()) {
            changed_.wait(lock);
            continue;
        }
        // A copy: the entry may go while the lock is released in the wait.
        const Clock::time_point deadline = next->second.deadline;
        if (Clock::now() < deadline) {
            changed_.wait_until(lock, deadline);
            continue;
        }
        // Still registered, so its worker is still reading and the socket is open: the
        // descriptor found is this connection's. Shut under the lock, before end().
        Read& late = next->second;
        late.expired = true;
        const int fd = findSocket(late.remoteAddress, late.remotePort, late.localPort);
        if (fd >= 0) ::shutdown(fd, SHUT_RD);
        Pexo::Logger::instance().log(4, TAG,
                                     "Dropped a request body that did not arrive in time from port " +
                                         std::to_string(late.remotePort));
    }
}

BodyDeadline::Scope::Scope(BodyDeadline* deadline, const std::string& remoteAddress,
                           int remotePort, int localPort)
    : deadline_(deadline) {
    if (deadline_) token_ = deadline_->begin(remoteAddress, remotePort, localPort);
}

BodyDeadline::Scope::~Scope() { finish(); }

// Clearing the pointer lets the destructor call this again without ending the token twice; the
// first result is kept.
bool BodyDeadline::Scope::finish() {
    if (deadline_) {
        expired_ = deadline_->end(token_);
        deadline_ = nullptr;
    }
    return expired_;
}

}  // namespace WebServer
}  // namespace Ruvel
