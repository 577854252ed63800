#include "servers/WeatherEvent.h"

namespace WeatherEvents {

WeatherEvent::WeatherEvent(const Ruvel::JSONDocument& document, long connectionId)
    : ProtocolMessages::ProtocolMessage(document, connectionId) {}

WeatherEvent::~WeatherEvent() = default;

}  // namespace WeatherEvents
