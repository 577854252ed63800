// A weather message (kind 3) of a client application as an event: type = its "mid" text,
// the parsed document and the sender's connection (id and handle). It is a ProtocolMessage, so a
// listener of client messages reads either kind the same way. Owned like ProtocolMessage.
#pragma once
#include "servers/ProtocolMessage.h"

namespace WeatherEvents {

class WeatherEvent : public ProtocolMessages::ProtocolMessage {
public:
    WeatherEvent(Ruvel::JSONDocument&& document, long connectionId,
                 Tessan::ConnectionHandle connection = {});
    ~WeatherEvent() override;

    Kavel::Event* clone() const override { return new WeatherEvent(*this); }

private:
    WeatherEvent(const WeatherEvent&) = default;
};

}  // namespace WeatherEvents
