// A TCP socket over a POSIX descriptor: open on an address, bind, listen and accept, or
// connect, then send and receive. Owned by its user; one thread at a time, except close(),
// which may be called from another thread to end a blocking accept or receive.
// Errors throw SocketException with the system's reason. Sending never raises SIGPIPE.
#pragma once
#include <atomic>
#include <cstddef>
#include <memory>

#include "Gondal/SocketAddress.h"

namespace Gondal {

class Win32Socket {
public:
    // Protocol value for open(): a TCP stream socket. Any other value is refused.
    static constexpr int PROTOCOL_TCP = 2;

    Win32Socket() = default;
    ~Win32Socket();
    Win32Socket(const Win32Socket&) = delete;
    Win32Socket& operator=(const Win32Socket&) = delete;

    // Creates the socket for the address (kept for bind and connect). SO_REUSEADDR is set so a
    // port left in TIME_WAIT can be listened on again; a listening port still refuses a bind.
    void open(const SocketAddress& address, int protocol = PROTOCOL_TCP);
    void bind();
    void bind(const SocketAddress& address);
    void listen(int backlog = 128);
    // Waits for a client; returns the connected socket. Throws when closed meanwhile.
    std::unique_ptr<Win32Socket> accept(SocketAddress* peer = nullptr);
    // Opens the socket when needed and connects to the address.
    void connect(const SocketAddress& address);

    // Sends all bytes; throws on a broken connection.
    void send(const void* data, std::size_t size);
    // Receives up to size bytes; 0 when the peer has closed.
    std::size_t receive(void* data, std::size_t size);
    // Ends both directions (wakes a blocked receive in another thread) without closing.
    void shutdown();
    void close();

    bool isOpen() const { return fd_ >= 0; }
    int getHandle() const { return fd_; }
    const SocketAddress& getAddress() const { return address_; }
    // The address the socket is bound to (the chosen port after binding port 0).
    SocketAddress getLocalAddress() const;

private:
    explicit Win32Socket(int fd) : fd_(fd) {}
    void requireOpen(const char* function) const;

    std::atomic<int> fd_{-1};
    SocketAddress address_;
};

}  // namespace Gondal
