/*
 * Passes a client message through a row of checks and posts it as an event. The kind must be one
 * of two, the text must parse to a JSON object, and its mid must not be a reserved type; a message
 * that fails a check is dropped without an answer. What remains is moved into a new event,
 * together with the sender's connection id and handle, and pushed to the event manager.
 */
#include "servers/MessageDispatcher.h"

#include <utility>

#include "Drovane/Responses.h"
#include "Pexo/Logger.h"
#include "Ruvel/JSONDocument.h"
#include "servers/ProtocolMessage.h"
#include "Ruvel/SecretMask.h"
#include "servers/WeatherEvent.h"
#include "servers/WebResponseEvent.h"

namespace {

const std::string TAG = "Orvik::DrovaneAppl::MessageDispatcher::msgReceive";

// The program's own event types: exact names and prefixes.
const char* const RESERVED_TYPES[] = {WebResponseEvent::TYPE};
// "INTR_" covers both connection-loss events, whose types are "INTR_ConnectionLost" and
// "INTR_NoConnection".
const char* const RESERVED_PREFIXES[] = {"NEW_REQUEST.", "INTR_"};

// The document for a log line: secrets masked, without the serializer's line end.
std::string logText(const Ruvel::JSONDocument& document) {
    // Masking works on a copy, because the document itself goes on to the listeners and must keep
    // its real values. The replace handler keeps dump from throwing on text that is not valid
    // UTF-8.
    Ruvel::Json copy = document.json();
    Ruvel::SecretMask::maskJson(copy);
    return copy.dump(-1, ' ', false, Ruvel::Json::error_handler_t::replace);
}

}  // namespace

MessageDispatcher::MessageDispatcher(Kavel::EventManager* eventManager,
                                     Tessan::ConnectionManager* connections)
    : eventManager_(eventManager), connections_(connections) {}

MessageDispatcher::~MessageDispatcher() = default;

bool MessageDispatcher::isReservedType(const std::string& type) {
    for (const char* reserved : RESERVED_TYPES)
        if (type == reserved) return true;
    // Compares only the first characters: "INTR_x" matches "INTR_", while the shorter "INTR" does
    // not and causes no error.
    for (const char* prefix : RESERVED_PREFIXES)
        if (type.compare(0, std::char_traits<char>::length(prefix), prefix) == 0) return true;
    // The core library's answers are re-posted to the same event manager.
    return Drovane::Responses::isTag(type);
}

void MessageDispatcher::msgReceive(const Tessan::Message& message) {
    Pexo::Logger::instance().log(1, TAG, "Received PomrelMessage");
    const int32_t kind = message.getKind();
    // Other kinds end here, before any parsing or connection lookup.
    if (kind != Tessan::Message::KIND_PROTOCOL && kind != Tessan::Message::KIND_WEATHER) return;

    Ruvel::JSONDocument document;
    try {
        document.parse(message.getSize(), message.getData());
    } catch (const Ruvel::Exceptions::RuvelException&) {
        Pexo::Logger::instance().log(5, TAG, "Dropped a message that is not JSON");
        return;
    }
    // Valid JSON may still be an array or a number, which has no members, so this must come before
    // readMid looks for one.
    if (!document.json().is_object()) {
        Pexo::Logger::instance().log(5, TAG, "Dropped a message that is not a JSON object");
        return;
    }
    // The event constructor of ProtocolMessage uses the same readMid, so the type checked here is
    // the type that event will carry.
    std::string mid = ProtocolMessages::ProtocolMessage::readMid(document);
    if (isReservedType(mid)) {
        Pexo::Logger::instance().log(5, TAG, "Dropped a message with a reserved mid: " + mid);
        return;
    }

    const long connectionId = message.getConnectionId();
    Tessan::ConnectionHandle connection =
        connections_ ? connections_->getConnection(connectionId) : Tessan::ConnectionHandle();
    if (kind == Tessan::Message::KIND_PROTOCOL) {
        // The level test saves copying and masking the document when the line would not be
        // written. The logging must stay ahead of the push, which moves the document away.
        if (Pexo::Logger::instance().minLevel() <= 1)
            Pexo::Logger::instance().log(1, TAG, "RECV MSG Proto:" + logText(document));
        eventManager_->pushEvent(new ProtocolMessages::ProtocolMessage(std::move(document), connectionId,
                                                                   std::move(connection)));
    } else {
        if (Pexo::Logger::instance().minLevel() <= 1)
            Pexo::Logger::instance().log(1, TAG,
                                         "Received weather metadata request:" + logText(document));
        eventManager_->pushEvent(new WeatherEvents::WeatherEvent(std::move(document), connectionId,
                                                               std::move(connection)));
    }
}
