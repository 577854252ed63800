// Posted by the ServerCommunicator when an accepted client connection has gone (type
// "INTR_ConnectionLost"). Created with new, owned by the event manager once pushed.
#pragma once
#include "Kavel/Event.h"

namespace ProtocolMessages {

class ConnectionLost : public Kavel::Event {
public:
    static const char TYPE[];  // "INTR_ConnectionLost"

    explicit ConnectionLost(long connectionId);
    ~ConnectionLost() override;

    long getConnectionId() const { return connectionId_; }
    Kavel::Event* clone() const override { return new ConnectionLost(*this); }

private:
    ConnectionLost(const ConnectionLost&) = default;

    long connectionId_;
};

}  // namespace ProtocolMessages
