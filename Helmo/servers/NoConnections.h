// Posted by the ServerCommunicator, after the ConnectionLost event, when the last client
// connection has gone (type "INTR_NoConnection"). Owned by the event manager once pushed.
#pragma once
#include "Kavel/Event.h"

namespace ProtocolMessages {

class NoConnections : public Kavel::Event {
public:
    static const char TYPE[];  // "INTR_NoConnection"

    NoConnections();
    ~NoConnections() override;

    Kavel::Event* clone() const override { return new NoConnections(*this); }

private:
    NoConnections(const NoConnections&) = default;
};

}  // namespace ProtocolMessages
