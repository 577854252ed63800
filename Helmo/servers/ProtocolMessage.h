// One client-application message as an event: the type is the message's "mid" text, with
// the parsed document (moved in, never copied), the sender's connection id and a handle on
// that connection (empty when it had gone), on which a listener charges the core work the
// message starts. Created with new by the MessageDispatcher on a connection thread and owned
// by the event manager once pushed.
#pragma once
#include <string>

#include "Kavel/Event.h"
#include "Ruvel/JSONDocument.h"
#include "Tessan/ConnectionHandle.h"

namespace ProtocolMessages {

class ProtocolMessage : public Kavel::Event {
public:
    ProtocolMessage(Ruvel::JSONDocument&& document, long connectionId,
                    Tessan::ConnectionHandle connection = {});
    ~ProtocolMessage() override;

    const Ruvel::JSONDocument& getDocument() const { return document_; }
    long getConnectionId() const { return connectionId_; }
    const Tessan::ConnectionHandle& getConnection() const { return connection_; }
    Kavel::Event* clone() const override { return new ProtocolMessage(*this); }

    // The "mid" member of a document read as text ("" when absent).
    static std::string readMid(const Ruvel::JSONDocument& document);

protected:
    ProtocolMessage(const ProtocolMessage&) = default;

private:
    Ruvel::JSONDocument document_;
    long connectionId_;
    Tessan::ConnectionHandle connection_;
};

}  // namespace ProtocolMessages
