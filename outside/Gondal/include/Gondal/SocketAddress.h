// An IPv4 host and TCP port, as the program's servers and port scanner use them.
// A plain value; copy freely.
#pragma once
#include <netinet/in.h>

#include <string>

namespace Gondal {

class SocketAddress {
public:
    SocketAddress() = default;
    // host: dotted IPv4 text, "localhost" or "" (any address). Resolved when used.
    SocketAddress(std::string host, unsigned short port) : host_(std::move(host)), port_(port) {}

    const std::string& getHost() const { return host_; }
    unsigned short getPort() const { return port_; }
    void setHost(const std::string& host) { host_ = host; }
    void setPort(unsigned short port) { port_ = port; }
    // "host:port"
    std::string toString() const;

    // Throws SocketException when the host is not an IPv4 address or "localhost".
    sockaddr_in toSockaddr() const;
    static SocketAddress fromSockaddr(const sockaddr_in& address);

private:
    std::string host_ = "127.0.0.1";
    unsigned short port_ = 0;
};

}  // namespace Gondal
