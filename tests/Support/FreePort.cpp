#include "FreePort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace TestSupport {

namespace {

constexpr const char* kLockFolder = "/tmp/stavolo-test-ports";

// The ports a listener may take without meeting an outgoing connection's local port.
struct Range {
    unsigned first;
    unsigned last;
};

Range listenerRange() {
    unsigned low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    if (low > 21024) return {20000, low - 1};  // below 20000 the port-scanner tests probe
    if (high < 64511) return {high + 1, 65535};
    return {1024, 9999};
}

bool bindsOnLoopback(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// Holds the port's lock file open for the rest of the process; false when another process
// (or an earlier call of this one) holds it.
bool reserve(unsigned short port) {
    const std::string path = std::string(kLockFolder) + "/" + std::to_string(port);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindsOnLoopback(port)) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open: the lock lasts until the process exits
}

}  // namespace

unsigned short freePort() {
    ::mkdir(kLockFolder, 01777);
    ::chmod(kLockFolder, 01777);
    const Range range = listenerRange();
    const unsigned count = range.last - range.first + 1;
    std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    const unsigned start = pick() % count;
    for (unsigned i = 0; i < count; ++i) {
        const auto port = static_cast<unsigned short>(range.first + (start + i) % count);
        if (reserve(port)) return port;
    }
    throw std::runtime_error("no free loopback port for the test");
}

}  // namespace TestSupport
