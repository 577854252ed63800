// Told by the ConnectionManager about connections coming and going. Both calls run on the
// connection's own reader thread, with no lock of the server held.
#pragma once
#include <cstdint>

namespace Tessan {

class ConnectionHandle;

class ConnectionListener {
public:
    virtual ~ConnectionListener();
    // A new connection; it is already in the manager's broadcast set. Returning false
    // refuses it: it is closed and the peer never gets a byte (anything sent to it meanwhile
    // is dropped). Runs before any message of the connection is read.
    virtual bool onNewConnection(const ConnectionHandle& handle) = 0;
    // Called exactly once for every connection that onNewConnection was called for,
    // accepted or refused, after it has left the broadcast set.
    virtual void onConnectionLost(int32_t connectionId) = 0;
};

}  // namespace Tessan
