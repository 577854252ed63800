// The application server: a connection manager (limit 100) and an acceptor on it
// (127.0.0.1, port 32000 until set otherwise). Owned by Root; options are set and the
// acceptor started on the main thread, stop() runs at shutdown. The destructor stops it.
#pragma once
#include <string>

#include "Gondal/Exception.h"
#include "Pexo/Logger.h"
#include "Tessan/ConnectionManager.h"
#include "Tessan/TCPAcceptor.h"
#include "platform/StringUtils.h"

namespace Tessan {

template <class Acceptor = TCPAcceptor>
class Server_T {
public:
    Server_T() : manager_(100), acceptor_(&manager_, "127.0.0.1", 32000) {}
    virtual ~Server_T() { stop(); }
    Server_T(const Server_T&) = delete;
    Server_T& operator=(const Server_T&) = delete;

    // "listening_address", "listening_port" (decimal text, 16 bits) and "max_connections"
    // (decimal text, 16 bits); any other name changes nothing. Set before the acceptor starts.
    void setOption(const std::string& name, const std::string& value) {
        if (name == "listening_address") acceptor_.setAddress(value);
        else if (name == "listening_port") acceptor_.setPort(toUnsignedShort(value));
        else if (name == "max_connections") manager_.setMaxConnections(toUnsignedShort(value));
    }

    // Starts the acceptor's thread (Gondal::Thread_T::start).
    void start() { acceptor_.start(); }

    // Closes every connection, then the acceptor. Safe to call twice; a platform exception
    // of either is logged and goes no further.
    void stop() {
        try {
            manager_.close();
        } catch (const Gondal::Exception&) {
            logStopFailure();
        }
        try {
            acceptor_.stop();
        } catch (const Gondal::Exception&) {
            logStopFailure();
        }
    }

    ConnectionManager& getConnectionManager() { return manager_; }
    Acceptor& getAcceptor() { return acceptor_; }

private:
    static void logStopFailure() {
        Pexo::Logger::instance().log(3, "Orvik::Tessan::Server_T<class Orvik::Tessan::TCPAcceptor>::stop",
                                     " Exception on stopping server");
    }

    ConnectionManager manager_;
    Acceptor acceptor_;  // built on manager_, so it goes first
};

}  // namespace Tessan
