/*
 * Defines the type names and constructors of the two connection-loss events; each constructor
 * hands its own TYPE to Kavel::Event, so class and type text agree.
 */
#include "servers/ConnectionLost.h"
#include "servers/NoConnections.h"

namespace ProtocolMessages {

const char ConnectionLost::TYPE[] = "INTR_ConnectionLost";
const char NoConnections::TYPE[] = "INTR_NoConnection";

ConnectionLost::ConnectionLost(long connectionId)
    : Kavel::Event(TYPE), connectionId_(connectionId) {}
ConnectionLost::~ConnectionLost() = default;

NoConnections::NoConnections() : Kavel::Event(TYPE) {}
NoConnections::~NoConnections() = default;

}  // namespace ProtocolMessages
