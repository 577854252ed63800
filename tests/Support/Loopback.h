// The loopback connection the tests, benchmarks and fuzz targets open by hand.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace TestSupport {

// A TCP socket connected to 127.0.0.1:port (close-on-exec), or -1; the caller closes it.
inline int connectLoopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // A signal (a fuzzer's timer) may interrupt the call; the connection goes on by
        // itself and is waited for.
        int error = errno;
        if (error == EINTR) {
            pollfd ready{fd, POLLOUT, 0};
            int n;
            do n = ::poll(&ready, 1, -1);
            while (n < 0 && errno == EINTR);
            socklen_t length = sizeof error;
            if (n != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = EIO;
        }
        if (error != 0) {
            ::close(fd);
            errno = error;
            return -1;
        }
    }
    return fd;
}

}  // namespace TestSupport
