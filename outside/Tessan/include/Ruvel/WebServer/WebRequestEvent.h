// One incoming HTTP request as an event: type Type::NEWRequest, a new identifier per
// request, a copy of the request and the connection to answer on. Built by the web server
// on its worker thread; copyable (copies share the connection).
#pragma once
#include <memory>
#include <string>

#include "Kavel/Event.h"
#include "Ruvel/WebServer/WebConnection.h"
#include "Ruvel/WebServer/WebRequestInfo.h"

namespace Ruvel {
namespace WebServer {

class WebRequestEvent : public Kavel::Event {
public:
    struct Type {
        inline static const std::string NEWRequest{"NEW_REQUEST"};
    };

    WebRequestEvent(WebRequestInfo info, std::shared_ptr<WebConnection> connection,
                    Kavel::EventIdentifier id = Kavel::EventIdentifier());
    WebRequestEvent(const WebRequestEvent&) = default;
    WebRequestEvent& operator=(const WebRequestEvent&) = default;
    ~WebRequestEvent() override;

    Kavel::Event* clone() const override { return new WebRequestEvent(*this); }

    const Kavel::EventIdentifier& getRequestIndentifier() const { return getID(); }
    const WebRequestInfo& getRequestInfo() const { return info_; }
    WebConnection& getConnection() const { return *connection_; }

private:
    WebRequestInfo info_;
    std::shared_ptr<WebConnection> connection_;
};

}  // namespace WebServer
}  // namespace Ruvel
