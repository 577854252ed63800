// Finds loopback ports the program can listen on. A value object that Root::configure
// keeps on its stack for the port selection (start thread only).
#pragma once
#include "Gondal/SocketAddress.h"
#include "platform/Socket_T.h"

namespace Net {

class PortScanner {
public:
    PortScanner() = default;

    // True when a listening socket can be set up on the address; the probe socket is
    // closed again before it returns.
    bool isPortFree(const Gondal::SocketAddress& address);
    // Offset from the base port of the first free candidate among count candidates (a
    // count below 2 is raised by 2). Reserved ports, port 0 and ports above 65535 are
    // never offered. Throws Gondal::SocketException "Port not found" when none is free.
    unsigned short detectFreePort(const Gondal::SocketAddress& base, unsigned short count);

    // The ports already chosen by the program; a scan skips them (0: none).
    void setReservedPorts(unsigned short applicationPort, unsigned short webPort) {
        applicationPort_ = applicationPort;
        webPort_ = webPort;
    }

private:
    Socket_T<> probe_;
    unsigned short applicationPort_ = 0;
    unsigned short webPort_ = 0;
};

}  // namespace Net
