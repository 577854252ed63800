/*
 * Runs the TCP socket class over the loopback interface. Each test starts a server on a port
 * picked by the system and learns that port from getLocalAddress, so parallel runs do not collide.
 * Besides the exchange of data, the tests pin down that failures arrive as SocketException,
 * including those caused by a close on another thread or by the peer.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "BlockedThread.h"

#include "Gondal/Exception.h"
#include "Gondal/Win32Socket.h"

using Gondal::SocketAddress;
using Gondal::Win32Socket;
using namespace std::chrono_literals;

namespace {

// A listening socket on 127.0.0.1 and a free port chosen by the system.
void listenOnFreePort(Win32Socket& server) {
    // Port 0 lets the kernel choose when bind runs, so the real port is known only after that.
    server.open(SocketAddress("127.0.0.1", 0), Win32Socket::PROTOCOL_TCP);
    server.bind();
    server.listen();
}

}  // namespace

TEST(Win32Socket, ConnectsAcceptsAndCarriesBytesBothWays) {
    Win32Socket server;
    listenOnFreePort(server);
    SocketAddress address = server.getLocalAddress();
    ASSERT_NE(address.getPort(), 0);
    EXPECT_EQ(address.getHost(), "127.0.0.1");

    Win32Socket client;
    // Connecting before accept works on a single thread because the kernel completes the handshake
    // for a listening socket and queues the connection.
    client.connect(address);
    SocketAddress peer;
    auto accepted = server.accept(&peer);
    EXPECT_EQ(peer.getHost(), "127.0.0.1");

    client.send("ping", 4);
    char buffer[16];
    // TCP keeps no message borders, so "ping" may arrive in pieces and is gathered until all four
    // bytes are there.
    std::size_t got = 0;
    while (got < 4) got += accepted->receive(buffer + got, sizeof buffer - got);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    accepted->send("pong!", 5);
    got = 0;
    while (got < 5) got += client.receive(buffer + got, sizeof buffer - got);
    EXPECT_EQ(std::string(buffer, 5), "pong!");

    client.close();
    EXPECT_EQ(accepted->receive(buffer, sizeof buffer), 0u);  // the peer has gone
}

TEST(Win32Socket, APortInUseCannotBeBoundTwice) {
    Win32Socket first;
    listenOnFreePort(first);
    Win32Socket second;
    second.open(first.getLocalAddress(), Win32Socket::PROTOCOL_TCP);
    EXPECT_THROW(second.bind(), Gondal::SocketException);
    EXPECT_THROW(Win32Socket().open(SocketAddress("127.0.0.1", 0), 1), Gondal::SocketException);
    EXPECT_THROW(SocketAddress("not-an-address", 1).toSockaddr(), Gondal::SocketException);
    EXPECT_EQ(SocketAddress("localhost", 80).toSockaddr().sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST(Win32Socket, CloseFromAnotherThreadEndsABlockedAccept) {
    Win32Socket server;
    listenOnFreePort(server);
    // A plain bool is enough: it is read only after join. The thread id is polled while the thread
    // runs, so it is atomic.
    bool threw = false;
    std::atomic<pid_t> acceptorId{0};
    std::thread acceptor([&] {
        acceptorId = TestSupport::threadId();
        try {
            server.accept();
        } catch (const Gondal::SocketException&) {
            threw = true;
        }
    });
    // The close has to hit a thread already waiting in the kernel; closing earlier would test a
    // different case.
    ASSERT_TRUE(TestSupport::blockedIn(acceptorId, {SYS_accept4, SYS_accept}));
    server.close();
    acceptor.join();
    EXPECT_TRUE(threw);
}

TEST(Win32Socket, SendingToAClosedPeerThrowsInsteadOfEndingTheProcess) {
    Win32Socket server;
    listenOnFreePort(server);
    Win32Socket client;
    client.connect(server.getLocalAddress());
    server.accept()->close();
    // The first sends may still succeed, as they only fill buffers before the peer's reset
    // arrives. Up to 1000 blocks of 64 KiB give the error time to show. By default SIGPIPE would
    // end the process at that point.
    std::string block(64 * 1024, 'x');
    EXPECT_THROW(
        {
            for (int i = 0; i < 1000; ++i) client.send(block.data(), block.size());
        },
        Gondal::SocketException);
}
