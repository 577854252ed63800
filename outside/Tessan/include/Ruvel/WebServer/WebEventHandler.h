// Receiver of the web server's requests. Called on the server's worker thread of the
// request; it may block as long as it likes (the server has many workers). Exceptions are
// caught by the server and end the request without an answer.
#pragma once
#include "Ruvel/WebServer/WebConnection.h"
#include "Ruvel/WebServer/WebRequestEvent.h"

namespace Ruvel {
namespace WebServer {

class WebEventHandler {
public:
    virtual ~WebEventHandler();
    // True: the handler has answered (or chose not to); the connection is closed after
    // what it wrote. False: the server serves the file of the document root.
    virtual bool onIncomingRequest(WebRequestEvent& event, WebConnection& connection) = 0;
    // Told once the server is done with a request that this handler saw; the result is
    // not used.
    virtual bool onRequestCompleted(WebRequestEvent& /*event*/) { return true; }
};

}  // namespace WebServer
}  // namespace Ruvel
