/*
 * Drives the socket and server templates over real loopback connections. The socket tests call
 * open, bind, listen and close in and out of order and compare the error texts, then bind to a
 * port already in use. The server test checks the defaults, changes them through options, starts
 * the server and fills it to its connection limit. One client more must then be turned away, and
 * stopping must close the clients that were let in.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "FreePort.h"
#include "Loopback.h"
#include "Pexo/Logger.h"
#include "platform/Server_T.h"
#include "platform/Socket_T.h"

using namespace std::chrono_literals;

namespace {

// A missing exception is reported with ADD_FAILURE, which lets the test go on to its next call. An
// exception of another type is not caught here and ends the test.
void expectSocketError(const std::function<void()>& action, const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const Gondal::SocketException& e) {
        EXPECT_EQ(e.getMessage(), message);
    }
}

using TestSupport::connectLoopback;
using TestSupport::freePort;

// True when the server closed the connection (EOF) within the time-out.
bool closedByServer(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    // poll gives 0 on a time-out and -1 on an error; both count as not closed.
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char byte;
    // Only a result of 0 is end of stream. Waiting data gives 1 and a reset gives -1, so both
    // answer false, and a waiting byte is consumed.
    return ::recv(fd, &byte, 1, 0) == 0;
}

}  // namespace

TEST(Socket_T, RefusesOutOfOrderCallsWithTheirTexts) {
    Socket_T<> socket;
    expectSocketError([&] { socket.listen(); }, "Socket is not open!");
    // Port 0 lets the system pick a free port, so the test can't collide with a port in use.
    socket.open(Gondal::SocketAddress("127.0.0.1", 0), 2);
    expectSocketError([&] { socket.open(Gondal::SocketAddress("127.0.0.1", 0), 2); }, "Socket is already open!");
    expectSocketError([&] { socket.listen(); }, "Socket is not bound!");
    socket.bind();
    expectSocketError([&] { socket.bind(); }, "Socket is already bound!");
    socket.listen();
    socket.close();
    EXPECT_FALSE(socket.isOpen());
    // close() must clear the bound state as well, or the reopened socket would pass for bound.
    EXPECT_FALSE(socket.isBound());
    socket.open(Gondal::SocketAddress("127.0.0.1", 0), 2);  // open again after close
    EXPECT_TRUE(socket.isOpen());
}

TEST(Socket_T, AFailedBindLeavesTheSocketUnbound) {
    Socket_T<> taken;
    taken.open(Gondal::SocketAddress("127.0.0.1", 0), 2);
    taken.bind();
    taken.listen();
    Socket_T<> second;
    // The first socket asked for port 0, so the port really taken has to be read back from it.
    second.open(taken.getSocket().getLocalAddress(), 2);
    EXPECT_THROW(second.bind(), Gondal::SocketException);
    EXPECT_FALSE(second.isBound());
}

TEST(Server_T, OptionsSetTheAcceptorAndTheConnectionLimit) {
    Tessan::Server_T<> server;
    EXPECT_EQ(server.getAcceptor().getAddress(), "127.0.0.1");
    EXPECT_EQ(server.getAcceptor().getPort(), 32000);
    EXPECT_EQ(server.getConnectionManager().getMaxConnections(), 100u);

    unsigned short port = freePort();
    server.setOption("listening_address", "127.0.0.1");
    server.setOption("listening_port", std::to_string(port));
    server.setOption("max_connections", "2");
    // These two names must leave the port and the limit checked below as they were set.
    server.setOption("foo", "1");
    server.setOption("listening", "1");
    EXPECT_EQ(server.getAcceptor().getPort(), port);
    EXPECT_EQ(server.getConnectionManager().getMaxConnections(), 2u);

    server.start();
    std::vector<int> clients;
    // A connect can fail until the server listens, so it is tried up to 3000 times with 20 ms
    // between tries, about a minute, and stops at the first success.
    for (int i = 0; i < 3000 && clients.empty(); ++i) {  // wait until it listens
        int fd = connectLoopback(port);
        if (fd >= 0) clients.push_back(fd);
        else std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(clients.size(), 1u);
    clients.push_back(connectLoopback(port));
    ASSERT_GE(clients[1], 0);
    // Both are registered before the third comes.
    for (int i = 0; i < 3000 && server.getConnectionManager().getConnectionCount() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    // The limit of 2 must be reached before the third client connects, or that client could be let
    // in.
    ASSERT_EQ(server.getConnectionManager().getConnectionCount(), 2u);
    int third = connectLoopback(port);
    ASSERT_GE(third, 0);  // the kernel accepts; the server closes it without a byte
    EXPECT_TRUE(closedByServer(third, 10000));
    // The early client is still connected, so this call waits its full 100 ms and sees no end of
    // stream.
    EXPECT_FALSE(closedByServer(clients[0], 100));

    server.stop();
    server.stop();  // twice does no harm
    EXPECT_TRUE(closedByServer(clients[0], 10000));
    for (int fd : clients) ::close(fd);
    ::close(third);
}
