/*
 * Tests a port by listening on it for a moment; detectFreePort walks upwards from the base port
 * and returns an offset, which the caller adds itself.
 */
#include "src/Net/PortScanner.h"

#include "Gondal/Win32Socket.h"

namespace Net {

bool PortScanner::isPortFree(const Gondal::SocketAddress& address) {
    try {
        probe_.open(address, Gondal::Win32Socket::PROTOCOL_TCP);
        probe_.bind();
        probe_.listen();
        probe_.close();
        return true;
    } catch (const Gondal::Exception&) {
        // Readies the probe for the next candidate, whichever step failed.
        probe_.close();
        return false;
    }
}

unsigned short PortScanner::detectFreePort(const Gondal::SocketAddress& base, unsigned short count) {
    // 0 becomes 2 and 1 becomes 3.
    unsigned candidates = count < 2 ? count + 2u : count;
    Gondal::SocketAddress candidate = base;
    for (unsigned offset = 0; offset < candidates; ++offset) {
        unsigned port = base.getPort() + offset;
        // Port 0 would mean "any port" to the system, and nothing lies above 65535.
        if (port == 0 || port > 65535) continue;
        if (port == applicationPort_ || port == webPort_) continue;
        candidate.setPort(static_cast<unsigned short>(port));
        // With base 8000 reserved and 8001 free, this returns 1.
        if (isPortFree(candidate)) return static_cast<unsigned short>(offset);
    }
    throw Gondal::SocketException("Port not found", __FILE__,
                                  "Orvik::DrovaneAppl::Net::PortScanner::detectFreePort", __LINE__);
}

}  // namespace Net
