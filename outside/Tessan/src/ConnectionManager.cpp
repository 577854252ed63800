#include "Tessan/ConnectionManager.h"

#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <exception>
#include <system_error>

#include "Connection.h"
#include "Gondal/Exception.h"
#include "Pexo/Logger.h"
#include "Tessan/Budget.h"
#include "Tessan/Framing.h"
#include "Tessan/MessageHandler.h"

namespace Tessan {

namespace {

const char* const TAG = "Orvik::Tessan::ConnectionManager";

std::atomic<int32_t> nextConnectionId{1};

// Frames are read in pieces of at least this size as their bytes arrive.
constexpr size_t READ_CHUNK = 64 * 1024;

using Clock = std::chrono::steady_clock;

// Waits for bytes, without end or until the deadline, and reads what is there, at most
// size. Answers the count read, 0 when the peer closed or failed, -1 when the deadline passed.
ssize_t readSome(int fd, char* buffer, size_t size, const Clock::time_point* deadline) {
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, size, deadline ? MSG_DONTWAIT : 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
        if (!deadline) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return -1;
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) return 0;
    }
}

// Reads exactly size bytes: true when they came, false on close; timedOut tells a
// deadline that passed.
bool readFully(int fd, char* buffer, size_t size, const Clock::time_point& deadline, bool& timedOut) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = readSome(fd, buffer + done, size - done, &deadline);
        timedOut = n < 0;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Runs a callback of outside code; what it throws is logged and goes no further.
template <typename F>
bool guarded(const char* what, F&& call) {
    try {
        call();
        return true;
    } catch (const Gondal::Exception& e) {
        Pexo::Logger::instance().log(6, TAG, std::string(what) + ": " + e.getDescription());
    } catch (const std::exception& e) {
        Pexo::Logger::instance().log(6, TAG, std::string(what) + ": " + e.what());
    } catch (...) {
        Pexo::Logger::instance().log(6, TAG, std::string(what) + ": unknown exception");
    }
    return false;
}

}  // namespace

ConnectionListener::~ConnectionListener() = default;

ConnectionManager::ConnectionManager(unsigned maxConnections) : maxConnections_(maxConnections) {}

ConnectionManager::~ConnectionManager() { close(); }

void ConnectionManager::setMaxConnections(unsigned maxConnections) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxConnections_ = maxConnections;
}

unsigned ConnectionManager::getMaxConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return maxConnections_;
}

void ConnectionManager::setSendTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(mutex_);
    sendTimeout_ = timeout;
}

void ConnectionManager::setFrameTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(mutex_);
    frameTimeout_ = timeout;
}

void ConnectionManager::registerConnectionListener(ConnectionListener* listener) {
    if (!listener) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
        listeners_.push_back(listener);
}

void ConnectionManager::unregisterConnectionListener(ConnectionListener* listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

size_t ConnectionManager::send(const Message& message) {
    std::vector<std::shared_ptr<Connection>> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        targets.reserve(connections_.size());
        for (auto& entry : connections_) targets.push_back(entry.second);
    }
    size_t sent = 0;
    for (auto& connection : targets)
        if (connection->send(message)) ++sent;
    return sent;
}

bool ConnectionManager::send(int32_t connectionId, const Message& message) {
    return getConnection(connectionId).send(message);
}

ConnectionHandle ConnectionManager::getConnection(int32_t connectionId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(connectionId);
    return it == connections_.end() ? ConnectionHandle() : ConnectionHandle(it->second);
}

std::set<int32_t> ConnectionManager::getConnectionIds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<int32_t> ids;
    for (auto& entry : connections_) ids.insert(entry.first);
    return ids;
}

size_t ConnectionManager::getConnectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

bool ConnectionManager::isClosed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

void ConnectionManager::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
}

void ConnectionManager::close() {
    std::map<int32_t, std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        for (auto& entry : connections_) entry.second->shutdown();
        threads.swap(threads_);
        finished_.clear();
    }
    for (auto& entry : threads) {
        if (!entry.second.joinable()) continue;
        // A listener closing the server from its own connection thread: that thread ends
        // by itself once the callback returns.
        if (entry.second.get_id() == std::this_thread::get_id()) entry.second.detach();
        else entry.second.join();
    }
}

void ConnectionManager::reapFinished() {
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int32_t id : finished_) {
            auto it = threads_.find(id);
            if (it == threads_.end()) continue;
            done.push_back(std::move(it->second));
            threads_.erase(it);
        }
        finished_.clear();
    }
    for (auto& thread : done)
        if (thread.joinable()) thread.join();
}

void ConnectionManager::addConnection(int socketFd) {
    if (socketFd < 0) return;
    reapFinished();
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || connections_.size() >= maxConnections_) {
        ::close(socketFd);
        Pexo::Logger::instance().log(5, TAG, closed_ ? "Connection refused: server closed"
                                                     : "Connection refused: limit reached");
        return;
    }
    const int32_t id = nextConnectionId.fetch_add(1);
    auto connection = std::make_shared<Connection>(id, socketFd, sendTimeout_);
    connections_[id] = connection;
    try {
        threads_[id] = std::thread(&ConnectionManager::readerThread, this, connection);
    } catch (const std::system_error& e) {
        connections_.erase(id);
        threads_.erase(id);
        Pexo::Logger::instance().log(6, TAG, std::string("Cannot start connection thread: ") + e.what());
    }
}

void ConnectionManager::readFrames(Connection& connection, std::chrono::milliseconds frameTimeout) {
    const int32_t id = connection.id();
    const int fd = connection.fd();
    auto closing = [id](const std::string& why) {
        Pexo::Logger::instance().log(5, TAG, why + " on connection " + std::to_string(id) + ": closing it");
    };
    for (;;) {
        // A client over its bounds is not read: TCP holds it back, not our memory.
        if (!connection.waitForRoom()) return;
        char header[Framing::HEADER_SIZE];
        // Idle between frames as long as the client likes; once a frame has begun, all of
        // it must arrive within the frame time-out, or a stalled sender holds its slot for ever.
        const ssize_t first = readSome(fd, header, sizeof header, nullptr);
        if (first <= 0) return;
        Clock::time_point deadline = Clock::now() + frameTimeout;
        bool timedOut = false;
        if (!readFully(fd, header + first, sizeof header - static_cast<size_t>(first), deadline, timedOut))
            return timedOut ? closing("Frame header not complete in time") : void();
        int32_t kind = 0;
        uint32_t length = 0;
        Framing::decodeHeader(reinterpret_cast<const unsigned char*>(header), kind, length);
        if (length > Framing::MAX_TEXT_SIZE)
            return closing("Frame of " + std::to_string(length) + " bytes");
        // The text is charged as it arrives (its buffer grows with the bytes, not with the
        // announced length); when there is no room the sender waits, as TCP holds it back,
        // and the frame's time-out stops meanwhile. Once whole, the frame takes its share of
        // the documents' memory (its text and its tree), in turn, and keeps it until handled.
        const bool large = Budget::documentShare(length, 1) > 0;
        Budget::Lease arriving = Budget::frames().open();
        auto cancelled = [this] { return isClosed(); };
        std::string text;
        for (size_t have = 0; have < length;) {
            if (have == text.size()) {
                const size_t size = std::min<size_t>(length, std::max(2 * have, READ_CHUNK));
                if (large && !arriving.tryGrowTo(size)) {
                    const Clock::time_point waitFrom = Clock::now();
                    if (!arriving.growTo(size, cancelled)) return;
                    deadline += Clock::now() - waitFrom;
                }
                text.resize(size);
            }
            const ssize_t n = readSome(fd, &text[have], text.size() - have, &deadline);
            if (n < 0) return closing("Frame not complete in time");
            if (n == 0) return;
            have += static_cast<size_t>(n);
        }
        Budget::Lease share = Budget::documents().take(Budget::documentShare(length, 1), cancelled);
        if (!share) return;
        arriving.reset();
        const Message message(kind, std::move(text), id);
        for (MessageHandler* handler : connection.handlers())
            guarded("msgReceive", [&] { handler->msgReceive(message); });
    }
}

void ConnectionManager::readerThread(std::shared_ptr<Connection> connection) {
    const int32_t id = connection->id();
    ConnectionHandle handle(connection);

    std::vector<ConnectionListener*> listeners;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listeners = listeners_;
    }
    std::vector<ConnectionListener*> told;
    bool accepted = true;
    for (ConnectionListener* listener : listeners) {
        told.push_back(listener);
        bool answer = false;
        if (!guarded("onNewConnection", [&] { answer = listener->onNewConnection(handle); }) || !answer) {
            accepted = false;
            break;
        }
    }

    if (accepted) {
        connection->accept();
        std::chrono::milliseconds frameTimeout;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            frameTimeout = frameTimeout_;
        }
        readFrames(*connection, frameTimeout);
    } else {
        connection->refuse();
    }

    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.erase(id);
    }
    connection->release();
    for (ConnectionListener* listener : told)
        guarded("onConnectionLost", [&] { listener->onConnectionLost(id); });

    std::lock_guard<std::mutex> lock(mutex_);
    finished_.push_back(id);
}

}  // namespace Tessan
