#include "ReadDeadlines.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

#include "Pexo/Logger.h"

namespace Ruvel {
namespace WebServer {

namespace {

const char* const TAG = "Orvik::Ruvel::WebServer::ReadDeadlines";

// How often the watch looks again while connections are open: whether most workers are
// taken changes with every connection, and is not worth a wake-up each.
constexpr std::chrono::milliseconds TICK{50};

struct Peer {
    std::string address;
    int port;
    int localPort;
};

// The open sockets of this process connected from each peer to its local port (IPv4: the
// server listens on 127.0.0.1 only), -1 where there is none; one pass over the descriptors.
std::vector<int> findSockets(const std::vector<Peer>& peers) {
    std::vector<int> found(peers.size(), -1);
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return found;
    while (dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(folder)) continue;
        sockaddr_in local{};
        socklen_t size = sizeof local;
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
            local.sin_family != AF_INET)
            continue;
        const int localPort = ntohs(local.sin_port);
        if (std::none_of(peers.begin(), peers.end(), [&](const Peer& p) { return p.localPort == localPort; }))
            continue;
        sockaddr_in peer{};
        size = sizeof peer;
        if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
        char text[INET_ADDRSTRLEN] = {0};
        if (!::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text)) continue;
        for (size_t i = 0; i < peers.size(); ++i)
            if (peers[i].localPort == localPort && peers[i].port == ntohs(peer.sin_port) &&
                peers[i].address == text)
                found[i] = static_cast<int>(fd);
    }
    ::closedir(folder);
    return found;
}

}  // namespace

void ReadDeadlines::stopReading(const std::string& remoteAddress, int remotePort, int localPort) {
    const int fd = findSockets({Peer{remoteAddress, remotePort, localPort}})[0];
    if (fd >= 0) ::shutdown(fd, SHUT_RD);
}

ReadDeadlines::ReadDeadlines(Limits limits, std::function<size_t()> bodiesOver, PeerOf peerOf)
    : limits_(limits), bodiesOver_(std::move(bodiesOver)), peerOf_(std::move(peerOf)),
      thread_([this] { watch(); }) {}

ReadDeadlines::~ReadDeadlines() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void ReadDeadlines::opened(const void* connection) {
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        first = reads_.empty();
        Read& read = reads_[connection];
        read = Read();
        read.serial = ++serial_;
        read.start = Clock::now();
    }
    if (first) changed_.notify_all();
}

void ReadDeadlines::headRead(const void* connection, const std::string& remoteAddress,
                             int remotePort, int localPort) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = reads_.find(connection);
    if (it == reads_.end()) return;
    Read& read = it->second;
    if (read.phase == Phase::Head) read.phase = Phase::Working;
    read.known = true;
    read.remoteAddress = remoteAddress;
    read.remotePort = remotePort;
    read.localPort = localPort;
}

void ReadDeadlines::closed(const void* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    reads_.erase(connection);
}

void ReadDeadlines::bodyBegins(const void* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = reads_.find(connection);
    if (it == reads_.end()) return;
    it->second.phase = Phase::Body;
    it->second.start = Clock::now();
    it->second.bytes = 0;
}

void ReadDeadlines::bodyArrived(const void* connection, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = reads_.find(connection);
    if (it != reads_.end()) it->second.bytes += bytes;
}

bool ReadDeadlines::bodyEnds(const void* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = reads_.find(connection);
    if (it == reads_.end()) return false;
    it->second.phase = Phase::Working;
    return it->second.shut;
}

size_t ReadDeadlines::connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_.size();
}

ReadDeadlines::Clock::time_point ReadDeadlines::deadline(const Read& read, bool headsBusy,
                                                         size_t bodyRate) const {
    switch (read.phase) {
    case Phase::Head:
        // While workers are free, civetweb's own time-out for the head is enough.
        return headsBusy ? read.start + limits_.busyHead : Clock::time_point::max();
    case Phase::Body: {
        const size_t rate = std::max<size_t>(1, bodyRate);
        return read.start + limits_.body +
               std::chrono::microseconds(static_cast<long long>(read.bytes) * 1000000 /
                                         static_cast<long long>(rate));
    }
    case Phase::Working:
        break;
    }
    return Clock::time_point::max();
}

void ReadDeadlines::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (reads_.empty()) {
            changed_.wait(lock);
            continue;
        }
        // Asked without the lock: the budgets behind it have locks of their own.
        lock.unlock();
        size_t over = bodiesOver_ ? bodiesOver_() : 0;
        lock.lock();
        const bool headsBusy = reads_.size() >= limits_.busyWorkers;
        const Clock::time_point now = Clock::now();
        Clock::time_point next = now + TICK;
        std::vector<std::pair<Clock::time_point, const void*>> behind;  // bodies behind the higher rate
        std::vector<const void*> due;
        for (auto& [connection, read] : reads_) {
            if (read.shut) {
                // A body cut already, its slot perhaps not given back yet.
                if (read.phase != Phase::Head && over > 0) --over;
                continue;
            }
            const Clock::time_point at = deadline(read, headsBusy, limits_.bodyBytesPerSecond);
            if (at <= now) {
                due.push_back(connection);
                continue;
            }
            next = std::min(next, at);
            if (read.phase == Phase::Body) {
                const Clock::time_point busyAt = deadline(read, headsBusy, limits_.busyBodyBytesPerSecond);
                if (busyAt <= now) behind.emplace_back(busyAt, connection);
            }
        }
        // Only as many as the large bodies are over their share, the furthest behind first.
        std::sort(behind.begin(), behind.end());
        for (size_t i = 0; i < behind.size() && i < over; ++i) due.push_back(behind[i].second);
        std::vector<Late> late;
        for (const void* connection : due) {
            Read& read = reads_[connection];
            // The server tells where a connection comes from only once its worker reads it.
            if (!read.known && peerOf_)
                read.known = peerOf_(connection, read.remoteAddress, read.remotePort, read.localPort);
            if (!read.known) continue;
            read.shut = true;
            late.push_back(Late{connection, read.serial, read.remoteAddress, read.remotePort, read.localPort});
        }
        if (!late.empty()) {
            shutLate(lock, late);
            continue;
        }
        changed_.wait_until(lock, next);
    }
}

void ReadDeadlines::shutLate(std::unique_lock<std::mutex>& lock, const std::vector<Late>& late) {
    std::vector<Peer> peers;
    peers.reserve(late.size());
    for (const Late& read : late) peers.push_back(Peer{read.remoteAddress, read.remotePort, read.localPort});
    // One pass over the descriptors for all of them, without the lock: workers go on.
    lock.unlock();
    const std::vector<int> sockets = findSockets(peers);
    lock.lock();
    size_t heads = 0;
    for (size_t i = 0; i < late.size(); ++i) {
        auto it = reads_.find(late[i].connection);
        // Still registered, so still open (civetweb tells the close before it closes): the
        // descriptor found is this connection's.
        if (it == reads_.end() || it->second.serial != late[i].serial || sockets[i] < 0) continue;
        ::shutdown(sockets[i], SHUT_RD);
        if (it->second.phase == Phase::Head) {
            ++heads;
        } else {
            Pexo::Logger::instance().log(4, TAG, "Dropped a request body that did not arrive in time from port " +
                                                     std::to_string(late[i].remotePort));
        }
    }
    if (heads)
        Pexo::Logger::instance().log(4, TAG, "Dropped " + std::to_string(heads) +
                                                 " request heads that did not arrive in time, most workers being taken");
}

}  // namespace WebServer
}  // namespace Ruvel
