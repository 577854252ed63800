// A copyable handle on one client connection of the application server. Copies share the
// connection; the socket is closed by the connection's reader thread when it ends, after
// which send() answers false. A default-built handle is empty.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Tessan/Message.h"

namespace Tessan {

class Connection;
class MessageHandler;

class ConnectionHandle {
public:
    // The connection's next frame is read only while at most this much of what was sent to
    // it is unsent and fewer than this many work tickets are open.
    static constexpr size_t MAX_UNSENT_FOR_READING = 1024u * 1024u;
    static constexpr unsigned MAX_OPEN_WORK = 4;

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

    // Opens one unit of work that a message of this connection started elsewhere (a request
    // queued for another component); it stays open until the last copy of the ticket is
    // dropped, on any thread. While MAX_OPEN_WORK are open, the connection's next frame is
    // not read, so a client cannot queue work faster than it is done. Null for an empty
    // handle.
    std::shared_ptr<const void> openWork() const;

    // Shuts the socket down; the reader thread then reports the connection lost.
    void close() const;

    bool operator==(const ConnectionHandle& other) const { return connection_ == other.connection_; }
    bool operator!=(const ConnectionHandle& other) const { return connection_ != other.connection_; }

private:
    std::shared_ptr<Connection> connection_;
};

}  // namespace Tessan
