// A copy of one HTTP request as the web server received it: method, decoded path, query,
// headers and body. A plain value, readable after the request has ended.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace Ruvel {
namespace WebServer {

class WebRequestInfo {
public:
    WebRequestInfo() = default;
    WebRequestInfo(std::string method, std::string uri, std::string query,
                   std::vector<std::pair<std::string, std::string>> headers, std::string body);

    // Value of a parameter of the query, else of a form body (URL-encoded form), decoded
    // and cut to limit characters; "" when absent.
    std::string getParam(const std::string& name, long limit) const;
    bool hasParam(const std::string& name) const;
    // True when the request has a "callback" parameter.
    bool isJSONP() const;

    // The path, percent-decoded, without the query; dot segments removed.
    const std::string& getUri() const { return uri_; }
    // The query text as sent (not decoded), without "?".
    const std::string& getQuery() const { return query_; }
    const std::string& getMethod() const { return method_; }
    // The request body.
    const std::string& getDecodedPayload() const { return body_; }

    // A header's value by name (case-insensitive); "" when absent.
    std::string getHeader(const std::string& name) const;
    const std::vector<std::pair<std::string, std::string>>& getHeaders() const { return headers_; }

private:
    bool findParam(const std::string& name, std::string* value) const;

    std::string method_;
    std::string uri_;
    std::string query_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
};

}  // namespace WebServer
}  // namespace Ruvel
