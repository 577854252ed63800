// Decides whether a browser request may reach the listeners: the Host must name the web
// front itself (127.0.0.1:port or localhost:port), and a command must come from the web
// front's own pages (its Origin, or without one its Referer, is http://127.0.0.1:port or
// http://localhost:port). Other sites' pages can thus neither trigger nor read commands.
// One exception: the store's return from a social login that the service started.
// Callable from any thread.
#pragma once
#include <string>

#include "Ruvel/WebServer/WebRequestInfo.h"

namespace RequestGate {

bool isOwnHost(const std::string& host, unsigned port);
// An Origin, or a Referer (which may go on with a path), of the web front itself.
bool isOwnOrigin(const std::string& origin, unsigned port);
bool isOwnReferer(const std::string& referer, unsigned port);
// Host and Origin/Referer both of the web front.
bool allowsCommand(const Ruvel::WebServer::WebRequestInfo& info, unsigned port);
// The command is "loginfbresult", addressed to the web front, while a social login the
// service started awaits its return (SocialLoginReturn: without Origin and Referer, or
// from the store); true takes that return, so it passes once.
bool allowsSocialLoginReturn(const std::string& command,
                             const Ruvel::WebServer::WebRequestInfo& info, unsigned port);

}  // namespace RequestGate
