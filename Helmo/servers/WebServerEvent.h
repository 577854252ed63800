// One browser command (or the settings page) as an event for the request listeners:
// type "NEW_REQUEST." + command keyword (or + "settings.html"), the web request's
// identifier, and a copy of the web request through which listeners read parameters,
// body and connection. Created with new by the WebServerEventHandler on a web-server
// thread; owned by the event manager once pushed.
#pragma once
#include <string>

#include "Kavel/Event.h"
#include "Ruvel/WebServer/WebRequestEvent.h"

class WebServerEvent : public Kavel::Event {
public:
    WebServerEvent(const std::string& type, const Ruvel::WebServer::WebRequestEvent& request);
    ~WebServerEvent() override;

    const Ruvel::WebServer::WebRequestEvent& getRequest() const { return request_; }
    const Ruvel::WebServer::WebRequestInfo& getRequestInfo() const {
        return request_.getRequestInfo();
    }
    Kavel::Event* clone() const override { return new WebServerEvent(*this); }

private:
    WebServerEvent(const WebServerEvent&) = default;

    Ruvel::WebServer::WebRequestEvent request_;
};
