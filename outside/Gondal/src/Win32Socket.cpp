/*
 * Wraps IPv4 TCP sockets: SocketAddress converts between host text and sockaddr_in, and
 * Win32Socket drives the descriptor in fd_. A server calls open, bind, listen and then accept,
 * which hands back a connected socket; a client can start with connect. Both ends then use send
 * and receive until close, which swaps fd_ for -1, the value that marks a closed socket.
 */
#include "Gondal/Win32Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Gondal/Exception.h"

namespace Gondal {

namespace {
std::string reason() { return std::strerror(errno); }
}  // namespace

std::string SocketAddress::toString() const { return host_ + ":" + std::to_string(port_); }

// No name lookup takes place: apart from the empty host and "localhost", only dotted IPv4 text is
// accepted and a DNS name throws. Port and address are stored in network byte order.
sockaddr_in SocketAddress::toSockaddr() const {
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    if (host_.empty() || host_ == "0.0.0.0") {
        address.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (host_ == "localhost") {
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else if (::inet_pton(AF_INET, host_.c_str(), &address.sin_addr) != 1) {
        GONDAL_THROW(SocketException, "Invalid IPv4 address: " + host_);
    }
    return address;
}

SocketAddress SocketAddress::fromSockaddr(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return SocketAddress(text, ntohs(address.sin_port));
}

Win32Socket::~Win32Socket() {
    // The exchange hands the descriptor to one taker only, so it is not closed again after close()
    // has run.
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void Win32Socket::requireOpen(const char* function) const {
    if (fd_ < 0) throw SocketException("Socket is not open", __FILE__, function, __LINE__);
}

void Win32Socket::open(const SocketAddress& address, int protocol) {
    if (fd_ >= 0) GONDAL_THROW(SocketException, "Socket is already open");
    if (protocol != PROTOCOL_TCP) GONDAL_THROW(SocketException, "Unsupported socket protocol " + std::to_string(protocol));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) GONDAL_THROW(SocketException, "Can't create socket: " + reason());
    // SO_REUSEADDR has to be set before bind; it lets a restarted server take its port while old
    // connections linger in TIME_WAIT.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Remembered so that bind() without arguments can use it.
    address_ = address;
    fd_ = fd;
}

void Win32Socket::bind() { bind(address_); }

void Win32Socket::bind(const SocketAddress& address) {
    requireOpen(__func__);
    sockaddr_in sa = address.toSockaddr();
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        GONDAL_THROW(SocketException, "Can't bind socket to " + address.toString() + ": " + reason());
    // Port 0 stays 0 here; getLocalAddress reports the port that the kernel picked.
    address_ = address;
}

void Win32Socket::listen(int backlog) {
    requireOpen(__func__);
    if (::listen(fd_, backlog) != 0)
        GONDAL_THROW(SocketException, "Can't listen on " + address_.toString() + ": " + reason());
}

std::unique_ptr<Win32Socket> Win32Socket::accept(SocketAddress* peer) {
    for (;;) {
        // Checked on each pass, so a retry after another thread's close throws instead of using
        // descriptor -1.
        requireOpen(__func__);
        sockaddr_in sa {};
        socklen_t length = sizeof sa;
        int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&sa), &length, SOCK_CLOEXEC);
        if (fd >= 0) {
            // Ownership passes to the new object at once, so an exception in the lines below still
            // closes the descriptor.
            std::unique_ptr<Win32Socket> client(new Win32Socket(fd));
            client->address_ = SocketAddress::fromSockaddr(sa);
            if (peer) *peer = client->address_;
            return client;
        }
        // ECONNABORTED means that a queued client gave up before being accepted; the listener is
        // still fine and waits for the next.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        GONDAL_THROW(SocketException, "Can't accept a connection: " + reason());
    }
}

void Win32Socket::connect(const SocketAddress& address) {
    // An already open socket is kept, so a caller can bind a local address first. A failed connect
    // leaves the socket open.
    if (fd_ < 0) open(address);
    sockaddr_in sa = address.toSockaddr();
    int rc;
    do {
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) GONDAL_THROW(SocketException, "Can't connect to " + address.toString() + ": " + reason());
    address_ = address;
}

void Win32Socket::send(const void* data, std::size_t size) {
    requireOpen(__func__);
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, where SIGPIPE
        // would by default end the process. The loop covers partial sends.
        ssize_t n = ::send(fd_, bytes + done, size - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            GONDAL_THROW(SocketException, "Can't send: " + reason());
        }
        done += static_cast<std::size_t>(n);
    }
}

// Returns what a single recv delivers, which may be less than size, so a caller expecting a whole
// message must loop. For a nonzero size, 0 means that the peer has finished sending.
std::size_t Win32Socket::receive(void* data, std::size_t size) {
    for (;;) {
        requireOpen(__func__);
        ssize_t n = ::recv(fd_, data, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        GONDAL_THROW(SocketException, "Can't receive: " + reason());
    }
}

// Ends traffic both ways but keeps the descriptor, so close or the destructor must still release
// it.
void Win32Socket::shutdown() {
    int fd = fd_;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void Win32Socket::close() {
    // Taking the descriptor out first makes a second close return quietly.
    int fd = fd_.exchange(-1);
    if (fd < 0) return;
    // Wakes a thread blocked in accept or receive on this socket before the descriptor goes.
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

SocketAddress Win32Socket::getLocalAddress() const {
    // An unbound socket has no useful address yet; after a bind to port 0 this gives the real
    // port.
    requireOpen(__func__);
    sockaddr_in sa {};
    socklen_t length = sizeof sa;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length) != 0)
        GONDAL_THROW(SocketException, "Can't read the socket's address: " + reason());
    return SocketAddress::fromSockaddr(sa);
}

}  // namespace Gondal
