#include "servers/WeatherEvent.h"

#include <utility>

namespace WeatherEvents {

WeatherEvent::WeatherEvent(Ruvel::JSONDocument&& document, long connectionId)
    : ProtocolMessages::ProtocolMessage(std::move(document), connectionId) {}

WeatherEvent::~WeatherEvent() = default;

}  // namespace WeatherEvents
