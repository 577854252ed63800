/*
 * Takes over a parsed client message and uses its mid as the event type.
 */
#include "servers/ProtocolMessage.h"

#include <utility>

namespace ProtocolMessages {

// The base class is initialised before the members, so readMid sees the document while it is still
// whole; only then is it moved into document_.
ProtocolMessage::ProtocolMessage(Ruvel::JSONDocument&& document, long connectionId,
                                 Tessan::ConnectionHandle connection)
    : Kavel::Event(readMid(document)),
      document_(std::move(document)),
      connectionId_(connectionId),
      connection_(std::move(connection)) {}

ProtocolMessage::~ProtocolMessage() = default;

std::string ProtocolMessage::readMid(const Ruvel::JSONDocument& document) {
    return document.getDocument().get("mid").asString();
}

}  // namespace ProtocolMessages
