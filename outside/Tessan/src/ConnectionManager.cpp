#include "Tessan/ConnectionManager.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <system_error>

#include "Connection.h"
#include "Gondal/Exception.h"
#include "Pexo/Logger.h"
#include "Tessan/Framing.h"
#include "Tessan/MessageHandler.h"

namespace Tessan {

namespace {

const char* const TAG = "Orvik::Tessan::ConnectionManager";

std::atomic<int32_t> nextConnectionId{1};

// A peer that stops reading must not block a sender for ever.
constexpr int SEND_TIMEOUT_SECONDS = 30;

bool readFully(int fd, void* buffer, size_t size) {
    auto* p = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd, p + done, size - done, 0);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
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
    timeval timeout{SEND_TIMEOUT_SECONDS, 0};
    ::setsockopt(socketFd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const int32_t id = nextConnectionId.fetch_add(1);
    auto connection = std::make_shared<Connection>(id, socketFd);
    connections_[id] = connection;
    try {
        threads_[id] = std::thread(&ConnectionManager::readerThread, this, connection);
    } catch (const std::system_error& e) {
        connections_.erase(id);
        threads_.erase(id);
        Pexo::Logger::instance().log(6, TAG, std::string("Cannot start connection thread: ") + e.what());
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
        const int fd = connection->fd();
        for (;;) {
            unsigned char header[Framing::HEADER_SIZE];
            if (!readFully(fd, header, sizeof header)) break;
            int32_t kind = 0;
            uint32_t length = 0;
            Framing::decodeHeader(header, kind, length);
            if (length > Framing::MAX_TEXT_SIZE) {
                Pexo::Logger::instance().log(5, TAG, "Frame of " + std::to_string(length) +
                                                         " bytes on connection " + std::to_string(id) +
                                                         ": closing it");
                break;
            }
            std::string text(length, '\0');
            if (length > 0 && !readFully(fd, &text[0], length)) break;
            const Message message(kind, std::move(text), id);
            for (MessageHandler* handler : connection->handlers())
                guarded("msgReceive", [&] { handler->msgReceive(message); });
        }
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
