/*
 * Gives the event the request's own identifier, by which its answer is matched later.
 */
#include "servers/WebServerEvent.h"

WebServerEvent::WebServerEvent(const std::string& type,
                               const Ruvel::WebServer::WebRequestEvent& request)
    : Kavel::Event(type, request.getRequestIndentifier()), request_(request) {}

WebServerEvent::~WebServerEvent() = default;
