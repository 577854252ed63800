// The application server's listening socket and its accept loop, on a thread of its own
// (a Gondal::Thread_T). Each accepted socket goes to the ConnectionManager.
// Owned by the server object; stop() ends the loop and closes the socket.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "Gondal/Thread_T.h"

namespace Tessan {

class ConnectionManager;

class TCPAcceptor {
public:
    TCPAcceptor(ConnectionManager* manager, std::string address = "127.0.0.1",
                unsigned short port = 32000);
    ~TCPAcceptor();
    TCPAcceptor(const TCPAcceptor&) = delete;
    TCPAcceptor& operator=(const TCPAcceptor&) = delete;

    // Take effect at the next listen().
    void setAddress(const std::string& address);
    void setPort(unsigned short port);
    std::string getAddress() const;
    // The port set, or, once listening, the port actually bound (useful with port 0).
    unsigned short getPort() const;

    // Binds and listens now (SO_REUSEADDR); throws Gondal::SocketException on failure.
    // The thread calls it itself when it was not called before start().
    void listen();
    bool isListening() const;

    // Starts the accept loop on the acceptor's thread; throws Gondal::ThreadException when
    // it is already running.
    void start() { thread_.start(); }

    // Ends the accept loop, joins the thread and closes the listening socket. Safe to call
    // twice and before start().
    void stop();

private:
    // The accept loop.
    void run();
    void closeSockets();

    ConnectionManager* manager_;
    mutable std::mutex mutex_;
    std::string address_;
    unsigned short port_;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    Gondal::Thread_T thread_{[this] { run(); }};
};

}  // namespace Tessan
