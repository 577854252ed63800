/*
 * Builds a weather event by moving the parsed document and the connection handle into its
 * ProtocolMessage base, adding no state.
 */
#include "servers/WeatherEvent.h"

#include <utility>

namespace WeatherEvents {

WeatherEvent::WeatherEvent(Ruvel::JSONDocument&& document, long connectionId,
                           Tessan::ConnectionHandle connection)
    : ProtocolMessages::ProtocolMessage(std::move(document), connectionId, std::move(connection)) {}

WeatherEvent::~WeatherEvent() = default;

}  // namespace WeatherEvents
