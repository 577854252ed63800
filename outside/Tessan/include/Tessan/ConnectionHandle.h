// A copyable handle on one client connection of the application server. Copies share the
// connection; the socket is closed by the connection's reader thread when it ends, after
// which send() answers false. A default-built handle is empty.
#pragma once
#include <cstdint>
#include <memory>

#include "Tessan/Message.h"

namespace Tessan {

class Connection;
class MessageHandler;

class ConnectionHandle {
public:
    ConnectionHandle() = default;
    explicit ConnectionHandle(std::shared_ptr<Connection> connection)
        : connection_(std::move(connection)) {}

    // The connection id (a process-wide counter from 1); 0 for an empty handle.
    int32_t getId() const;
    bool isValid() const { return connection_ != nullptr; }
    // True while the connection is open.
    bool isOpen() const;

    // Handlers are called in registration order for each incoming message. Register in
    // onNewConnection so no message is missed. The handler is not owned.
    void registerMessageListener(MessageHandler* handler) const;
    void unregisterMessageListener(MessageHandler* handler) const;

    // Sends one frame; safe from any thread and never waits for the peer: what the socket
    // does not take at once is written by the connection's writer, in order. False when the
    // connection has gone or failed; a failed write closes the connection. Never raises
    // SIGPIPE.
    bool send(const Message& message) const;

    // Shuts the socket down; the reader thread then reports the connection lost.
    void close() const;

    bool operator==(const ConnectionHandle& other) const { return connection_ == other.connection_; }
    bool operator!=(const ConnectionHandle& other) const { return connection_ != other.connection_; }

private:
    std::shared_ptr<Connection> connection_;
};

}  // namespace Tessan
