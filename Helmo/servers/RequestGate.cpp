/*
 * Decides from the request headers whether a web request comes from the service's own pages. Host,
 * Origin and Referer are each reduced to an authority and compared with the local names and port;
 * the social login return is a separate, narrower exception.
 */
#include "servers/RequestGate.h"

#include "Gondal/Converter.h"
#include "core/ApplicationContext.h"

namespace RequestGate {

namespace {

// "127.0.0.1:port" or "localhost:port" exactly (host part in any case).
bool isOwnAuthority(const std::string& authority, unsigned port) {
    // The whole text must match, port included: for port 8080 "LOCALHOST:8080" passes, while
    // "localhost" and "localhost:80801" do not.
    std::string text = Gondal::Converter::lowerCase(authority);
    std::string suffix = ":" + std::to_string(port);
    return text == "127.0.0.1" + suffix || text == "localhost" + suffix;
}

}  // namespace

bool isOwnHost(const std::string& host, unsigned port) { return isOwnAuthority(host, port); }

// Everything after the scheme is compared, so an origin with a trailing slash is refused, as is
// the "null" that browsers send for opaque origins.
bool isOwnOrigin(const std::string& origin, unsigned port) {
    const std::string scheme = "http://";
    if (Gondal::Converter::lowerCase(origin.substr(0, scheme.size())) != scheme) return false;
    return isOwnAuthority(origin.substr(scheme.size()), port);
}

bool isOwnReferer(const std::string& referer, unsigned port) {
    const std::string scheme = "http://";
    if (Gondal::Converter::lowerCase(referer.substr(0, scheme.size())) != scheme) return false;
    size_t end = referer.find_first_of("/?#", scheme.size());
    std::string authority = referer.substr(scheme.size(), end == std::string::npos
                                                              ? std::string::npos
                                                              : end - scheme.size());
    return isOwnAuthority(authority, port);
}

bool allowsCommand(const Ruvel::WebServer::WebRequestInfo& info, unsigned port) {
    // A foreign name that resolves to this machine still shows in Host, so such a request stops
    // here.
    if (!isOwnHost(info.getHeader("Host"), port)) return false;
    // A browser sends Origin on cross-site requests; when present it decides.
    std::string origin = info.getHeader("Origin");
    // A foreign Origin is final, even beside an own Referer. With both headers empty the request
    // is refused.
    if (!origin.empty()) return isOwnOrigin(origin, port);
    return isOwnReferer(info.getHeader("Referer"), port);
}

bool allowsSocialLoginReturn(const std::string& command,
                             const Ruvel::WebServer::WebRequestInfo& info, unsigned port) {
    // The order matters: take uses up the pending login, so it must run last, once command and
    // Host have passed.
    return command == "loginfbresult" && isOwnHost(info.getHeader("Host"), port) &&
           ApplicationContext::getInstance().getSocialLoginReturn().take(info.getHeader("Origin"),
                                                                         info.getHeader("Referer"));
}

}  // namespace RequestGate
