#include "servers/ProtocolMessage.h"

#include <utility>

namespace ProtocolMessages {

ProtocolMessage::ProtocolMessage(Ruvel::JSONDocument&& document, long connectionId)
    : Kavel::Event(readMid(document)), document_(std::move(document)), connectionId_(connectionId) {}

ProtocolMessage::~ProtocolMessage() = default;

std::string ProtocolMessage::readMid(const Ruvel::JSONDocument& document) {
    return document.getDocument().get("mid").asString();
}

}  // namespace ProtocolMessages
