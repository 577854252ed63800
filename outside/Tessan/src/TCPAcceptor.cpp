/*
 * Accepts IPv4 TCP connections on one address and port and hands each new descriptor to the
 * connection manager. listen() creates the listening socket and a wake pipe; run() calls it first,
 * then blocks in poll() on both until stop() writes to the pipe. stop() joins the thread before it
 * closes the descriptors, because run() uses its copies of them without the lock. mutex_ guards
 * the address, the port and the descriptors.
 */
#include "Tessan/TCPAcceptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Gondal/Exception.h"
#include "Pexo/Logger.h"
#include "Tessan/ConnectionManager.h"

namespace Tessan {

namespace {
const char* const TAG = "Orvik::Tessan::TCPAcceptor";
}

TCPAcceptor::TCPAcceptor(ConnectionManager* manager, std::string address, unsigned short port)
    : manager_(manager), address_(std::move(address)), port_(port) {}

TCPAcceptor::~TCPAcceptor() { stop(); }

void TCPAcceptor::setAddress(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    address_ = address;
}

void TCPAcceptor::setPort(unsigned short port) {
    std::lock_guard<std::mutex> lock(mutex_);
    port_ = port;
}

std::string TCPAcceptor::getAddress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return address_;
}

unsigned short TCPAcceptor::getPort() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return port_;
}

bool TCPAcceptor::isListening() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return listenFd_ >= 0;
}

void TCPAcceptor::listen() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated call keeps the open socket, so run() can follow a listen() whose exceptions the
    // caller wanted to see itself.
    if (listenFd_ >= 0) return;

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    // Takes dotted IPv4 only: a host name such as "localhost" throws here, before there is a
    // descriptor to close.
    if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1)
        GONDAL_THROW(Gondal::SocketException, "Invalid listening address " + address_);

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) GONDAL_THROW(Gondal::SocketException, std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // Saved first, since close() may overwrite errno.
        const int err = errno;
        ::close(fd);
        GONDAL_THROW(Gondal::SocketException, "Cannot listen on " + address_ + ":" +
                                                  std::to_string(port_) + ": " + std::strerror(err));
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // With port 0 the kernel picks a free port; port_ then holds the real one, which getPort()
    // returns and a later listen() asks for again.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) port_ = ntohs(bound.sin_port);
    if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        GONDAL_THROW(Gondal::SocketException, std::string("pipe: ") + std::strerror(err));
    }
    listenFd_ = fd;
}

void TCPAcceptor::run() {
    try {
        listen();
    } catch (const Gondal::Exception& e) {
        Pexo::Logger::instance().log(6, TAG, e.getDescription());
        return;
    }
    int listenFd;
    int wakeFd;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listenFd = listenFd_;
        wakeFd = wakePipe_[0];
    }
    while (!stopping_) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            Pexo::Logger::instance().log(6, TAG, std::string("poll: ") + std::strerror(errno));
            break;
        }
        // The wake pipe is checked before accept4(), so a connection still pending at stop() is
        // not taken.
        if (stopping_ || (fds[1].revents & POLLIN)) break;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These concern one attempt only, so the loop retries without a pause.
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            // Out of descriptors and the like: wait a little instead of spinning.
            Pexo::Logger::instance().log(5, TAG, std::string("accept: ") + std::strerror(errno));
            Gondal::Thread_T::sleep(100);
            continue;
        }
        // From here on the descriptor is the manager's; nothing in this class closes it.
        manager_->addConnection(fd);
    }
}

void TCPAcceptor::stop() {
    // Set before the pipe is looked at: if listen() has not made it yet, run() still finds the
    // flag at its loop condition.
    stopping_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (wakePipe_[1] >= 0) {
            const char byte = 1;
            [[maybe_unused]] ssize_t written = ::write(wakePipe_[1], &byte, 1);
        }
    }
    thread_.join();
    closeSockets();
    // Cleared only after the join, so the loop cannot miss it and a later run() can start.
    stopping_ = false;
}

void TCPAcceptor::closeSockets() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listenFd_ >= 0) ::close(listenFd_);
    if (wakePipe_[0] >= 0) ::close(wakePipe_[0]);
    if (wakePipe_[1] >= 0) ::close(wakePipe_[1]);
    // With -1 everywhere a second stop(), such as the destructor's, closes nothing twice.
    listenFd_ = -1;
    wakePipe_[0] = wakePipe_[1] = -1;
}

}  // namespace Tessan
