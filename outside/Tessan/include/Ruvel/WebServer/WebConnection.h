// The browser connection of one request, for writing the whole answer raw (status line
// and headers included). Valid while the request is being handled; once the web server is
// done with the request, writes are refused. Shared by the request event and its copies.
#pragma once
#include <cstddef>
#include <mutex>
#include <string>

struct mg_connection;

namespace Ruvel {
namespace WebServer {

class WebConnection {
public:
    explicit WebConnection(mg_connection* connection = nullptr) : connection_(connection) {}
    WebConnection(const WebConnection&) = delete;
    WebConnection& operator=(const WebConnection&) = delete;

    // Writes the bytes as they are; false when the connection is gone or the write failed.
    bool outText(const std::string& text);
    bool outText(const char* data, size_t size);
    // Bytes written so far.
    size_t getBytesWritten() const;

    // Called by the web server when the request is over.
    void detach();

private:
    mutable std::mutex mutex_;
    mg_connection* connection_;
    size_t written_ = 0;
};

}  // namespace WebServer
}  // namespace Ruvel
