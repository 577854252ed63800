// The port scanner against real loopback sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Gondal/Exception.h"
#include "src/Net/PortScanner.h"

namespace {

// A listening socket on 127.0.0.1 that keeps a port taken while it lives.
class HeldPort {
public:
    explicit HeldPort(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(fd_, 1) == 0;
    }
    ~HeldPort() { ::close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// A base port whose next n ports are all free right now (ports of the ephemeral range
// are avoided; another process may still take one, so callers re-check with HeldPort).
// The search starts at a place of this process's own, so tests that run side by side
// rarely pick the same ports.
unsigned short freeRange(unsigned n) {
    Net::PortScanner scanner;
    unsigned start = static_cast<unsigned>(::getpid()) * 997u;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        unsigned base = 10000 + (start + attempt * 97u) % 9980u;
        bool allFree = true;
        for (unsigned i = 0; i < n && allFree; ++i) {
            allFree = scanner.isPortFree(Gondal::SocketAddress("127.0.0.1", base + i));
        }
        if (allFree) return static_cast<unsigned short>(base);
    }
    return 0;
}

Gondal::SocketAddress at(unsigned short port) { return Gondal::SocketAddress("127.0.0.1", port); }

TEST(PortScanner, ProbeSeesHeldPortsAndLeavesFreePortsFree) {
    unsigned short base = freeRange(1);
    ASSERT_NE(base, 0);
    Net::PortScanner scanner;
    EXPECT_TRUE(scanner.isPortFree(at(base)));
    // The probe closed its socket: the port can be taken at once, and probed again.
    HeldPort held(base);
    ASSERT_TRUE(held.ok());
    EXPECT_FALSE(scanner.isPortFree(at(base)));
    EXPECT_FALSE(scanner.isPortFree(at(base)));
}

TEST(PortScanner, SkipsPortsInUseAndReservedPorts) {
    unsigned short base = freeRange(10);
    ASSERT_NE(base, 0);
    Net::PortScanner scanner;
    {
        HeldPort first(base), second(base + 1);
        ASSERT_TRUE(first.ok() && second.ok());
        EXPECT_EQ(scanner.detectFreePort(at(base), 10), 2);
    }
    scanner.setReservedPorts(0, base);
    EXPECT_EQ(scanner.detectFreePort(at(base), 10), 1);
    scanner.setReservedPorts(base + 1, base);
    EXPECT_EQ(scanner.detectFreePort(at(base), 10), 2);
}

TEST(PortScanner, SmallCountsAreRaisedByTwoAndAFullRangeThrows) {
    unsigned short base = freeRange(10);
    ASSERT_NE(base, 0);
    struct Case {
        unsigned short count;
        unsigned candidates;
    };
    for (Case c : {Case{0, 2}, Case{1, 3}, Case{10, 10}}) {
        std::vector<std::unique_ptr<HeldPort>> held;
        for (unsigned i = 0; i < c.candidates; ++i) {
            held.push_back(std::make_unique<HeldPort>(base + i));
            ASSERT_TRUE(held.back()->ok());
        }
        Net::PortScanner scanner;
        try {
            scanner.detectFreePort(at(base), c.count);
            ADD_FAILURE() << "count " << c.count << ": no exception";
        } catch (const Gondal::SocketException& e) {
            EXPECT_EQ(e.getMessage(), "Port not found");
            EXPECT_EQ(e.getFunction(), "Orvik::DrovaneAppl::Net::PortScanner::detectFreePort");
        }
        // One more free candidate right after them is found.
        held.pop_back();
        EXPECT_EQ(scanner.detectFreePort(at(base), c.count), c.candidates - 1) << c.count;
    }
}

TEST(PortScanner, NeverOffersPortZeroOrAPortAbove65535) {
    // With 65530..65535 taken, the candidates past 65535 (which 16-bit arithmetic would
    // wrap to 0, 1, ...) are not offered: port 0 would mean "any port" to the system.
    std::vector<std::unique_ptr<HeldPort>> held;
    for (unsigned port = 65530; port <= 65535; ++port) {
        held.push_back(std::make_unique<HeldPort>(static_cast<unsigned short>(port)));
        if (!held.back()->ok()) GTEST_SKIP() << "port " << port << " is in use elsewhere";
    }
    Net::PortScanner scanner;
    try {
        unsigned short offset = scanner.detectFreePort(at(65530), 20);
        ADD_FAILURE() << "offered offset " << offset;
    } catch (const Gondal::SocketException& e) {
        EXPECT_EQ(e.getMessage(), "Port not found");
    }
    // From base 0 the candidate 0 is skipped.
    try {
        EXPECT_GE(scanner.detectFreePort(at(0), 0), 1);
    } catch (const Gondal::SocketException& e) {
        EXPECT_EQ(e.getMessage(), "Port not found");  // port 1 needs root
    }
}

}  // namespace
