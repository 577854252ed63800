// The application server's set of open connections: enforces the connection limit, tells
// the connection listeners about new and lost connections, and sends to one or to all.
// Owned by the server object; the TCPAcceptor hands it every accepted socket. Each
// connection runs its own reader thread; close() ends and joins them all. Sending never
// waits for a peer: each connection writes its frames in order on a writer of its own.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Tessan/ConnectionHandle.h"
#include "Tessan/ConnectionListener.h"
#include "Tessan/Message.h"

namespace Tessan {

class ConnectionManager {
public:
    static constexpr unsigned DEFAULT_MAX_CONNECTIONS = 100;
    static constexpr std::chrono::milliseconds DEFAULT_SEND_TIMEOUT{30000};
    static constexpr std::chrono::milliseconds DEFAULT_FRAME_TIMEOUT{30000};

    explicit ConnectionManager(unsigned maxConnections = DEFAULT_MAX_CONNECTIONS);
    virtual ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Simultaneous connections allowed; one more is closed at once, without a byte.
    void setMaxConnections(unsigned maxConnections);
    unsigned getMaxConnections() const;

    // A peer that takes no byte of what is sent to it for the send time-out is dropped.
    // Once the first byte of a frame has come, the whole frame must arrive within the frame
    // time-out, or the connection is closed; between frames a connection may stay idle.
    // Both apply to connections accepted afterwards.
    void setSendTimeout(std::chrono::milliseconds timeout);
    void setFrameTimeout(std::chrono::milliseconds timeout);

    // Listeners are not owned and are called in registration order. A connection is
    // refused when any listener refuses it.
    void registerConnectionListener(ConnectionListener* listener);
    void unregisterConnectionListener(ConnectionListener* listener);

    // Sends the message to every open connection; answers how many took it.
    size_t send(const Message& message);
    // Sends the message to one connection; false when it is not open.
    bool send(int32_t connectionId, const Message& message);

    // The handle of an open connection (an empty handle when there is none).
    ConnectionHandle getConnection(int32_t connectionId) const;
    std::set<int32_t> getConnectionIds() const;
    size_t getConnectionCount() const;

    // Refuses new connections from now on, shuts every connection down and waits until
    // each reader thread has reported its loss. Safe to call twice, and from a listener
    // (the calling reader thread is then not waited for). open() accepts again.
    void close();
    void open();
    bool isClosed() const;

    // For the acceptor: takes ownership of a connected socket. Over the limit or when
    // closed the socket is closed at once; otherwise the connection starts its thread.
    void addConnection(int socketFd);

private:
    void readerThread(std::shared_ptr<Connection> connection);
    void readFrames(Connection& connection, std::chrono::milliseconds frameTimeout);
    void reapFinished();

    mutable std::mutex mutex_;
    unsigned maxConnections_;
    bool closed_ = false;
    std::chrono::milliseconds sendTimeout_ = DEFAULT_SEND_TIMEOUT;
    std::chrono::milliseconds frameTimeout_ = DEFAULT_FRAME_TIMEOUT;
    std::vector<ConnectionListener*> listeners_;
    std::map<int32_t, std::shared_ptr<Connection>> connections_;
    std::map<int32_t, std::thread> threads_;
    std::vector<int32_t> finished_;
};

}  // namespace Tessan
