// A guarded socket over the platform socket (Gondal::Win32Socket by default), with an open and
// a bound flag. Refusals throw Gondal::SocketException with the texts below; failures of the
// platform call pass through and leave the flag unchanged. Owned by its user; one thread.
#pragma once
#include "Gondal/Exception.h"
#include "Gondal/SocketAddress.h"
#include "Gondal/Win32Socket.h"

template <class Impl = Gondal::Win32Socket>
class Socket_T {
public:
    Socket_T() = default;
    virtual ~Socket_T() {
        bound_ = false;
        if (open_) {
            open_ = false;
            socket_.close();
        }
    }
    Socket_T(const Socket_T&) = delete;
    Socket_T& operator=(const Socket_T&) = delete;

    // protocol 2 is a TCP stream (Gondal::Win32Socket::PROTOCOL_TCP).
    void open(const Gondal::SocketAddress& address, int protocol) {
        if (open_) GONDAL_THROW(Gondal::SocketException, "Socket is already open!");
        socket_.open(address, protocol);
        open_ = true;
    }
    // Binds to the address given to open.
    void bind() {
        if (bound_) GONDAL_THROW(Gondal::SocketException, "Socket is already bound!");
        socket_.bind();
        bound_ = true;
    }
    void listen() {
        if (!open_) GONDAL_THROW(Gondal::SocketException, "Socket is not open!");
        if (!bound_) GONDAL_THROW(Gondal::SocketException, "Socket is not bound!");
        socket_.listen();
    }
    // Clears both flags and closes the socket when it was open.
    void close() {
        bound_ = false;
        if (open_) {
            open_ = false;
            socket_.close();
        }
    }

    bool isOpen() const { return open_; }
    bool isBound() const { return bound_; }
    void setBound(bool bound) { bound_ = bound; }
    Impl& getSocket() { return socket_; }

private:
    Impl socket_;
    bool open_ = false;
    bool bound_ = false;
};
