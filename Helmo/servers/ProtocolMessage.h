// One client-application message as an event: the type is the message's "mid" text, with
// the parsed document (moved in, never copied) and the sender's connection id. Created with new by the
// MessageDispatcher on a connection thread and owned by the event manager once pushed.
#pragma once
#include <string>

#include "Kavel/Event.h"
#include "Ruvel/JSONDocument.h"

namespace ProtocolMessages {

class ProtocolMessage : public Kavel::Event {
public:
    ProtocolMessage(Ruvel::JSONDocument&& document, long connectionId);
    ~ProtocolMessage() override;

    const Ruvel::JSONDocument& getDocument() const { return document_; }
    long getConnectionId() const { return connectionId_; }
    Kavel::Event* clone() const override { return new ProtocolMessage(*this); }

    // The "mid" member of a document read as text ("" when absent).
    static std::string readMid(const Ruvel::JSONDocument& document);

protected:
    ProtocolMessage(const ProtocolMessage&) = default;

private:
    Ruvel::JSONDocument document_;
    long connectionId_;
};

}  // namespace ProtocolMessages
