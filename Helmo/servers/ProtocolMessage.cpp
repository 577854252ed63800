#include "servers/ProtocolMessage.h"

namespace ProtocolMessages {

ProtocolMessage::ProtocolMessage(const Ruvel::JSONDocument& document, long connectionId)
    : Kavel::Event(readMid(document)), document_(document), connectionId_(connectionId) {}

ProtocolMessage::~ProtocolMessage() = default;

std::string ProtocolMessage::readMid(const Ruvel::JSONDocument& document) {
    return document.getDocument().get("mid").asString();
}

}  // namespace ProtocolMessages
