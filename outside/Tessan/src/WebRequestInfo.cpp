/*
 * Holds the parts of one HTTP request and answers lookups of its parameters and headers.
 * getParam(), hasParam() and isJSONP() all go through findParam(), which searches the query string
 * first and the body only when it is form-encoded. Values are decoded anew at each lookup.
 */
#include "Ruvel/WebServer/WebRequestInfo.h"

#include <strings.h>

#include <civetweb.h>

#include <vector>

namespace Ruvel {
namespace WebServer {

namespace {

// Compares the prefix only, so a type followed by "; charset=UTF-8" matches too.
bool isFormBody(const std::string& contentType) {
    static const char form[] = "application/x-www-form-urlencoded";
    return strncasecmp(contentType.c_str(), form, sizeof form - 1) == 0;
}

// Looks name up in URL-encoded data; true when present, with its decoded value.
bool lookUp(const std::string& data, const std::string& name, std::string* value) {
    if (data.empty() || name.empty()) return false;
    // Decoding never lengthens a value, so the data's size plus the terminating NUL is enough.
    std::vector<char> buffer(data.size() + 1);
    int n = mg_get_var2(data.data(), data.size(), name.c_str(), buffer.data(), buffer.size(), 0);
    // 0 is a parameter that is present but empty; only a negative result means not found.
    if (n < 0) return false;
    if (value) value->assign(buffer.data(), static_cast<size_t>(n));
    return true;
}

// The first limit characters (UTF-8 code points) of text.
std::string cutToCharacters(const std::string& text, long limit) {
    if (limit <= 0) return std::string();
    long count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Continuation bytes (10xxxxxx) are not counted. "aéb" with limit 2: the "b" at index 3
        // finds count at 2, so the first 3 bytes are returned.
        if ((byte & 0xC0) != 0x80) {  // a character starts here
            if (count == limit) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

}  // namespace

WebRequestInfo::WebRequestInfo(std::string method, std::string uri, std::string query,
                               std::vector<std::pair<std::string, std::string>> headers, std::string body)
    : method_(std::move(method)), uri_(std::move(uri)), query_(std::move(query)),
      headers_(std::move(headers)), body_(std::move(body)) {}

bool WebRequestInfo::findParam(const std::string& name, std::string* value) const {
    // An empty value in the query still hides one in the body.
    if (lookUp(query_, name, value)) return true;
    return isFormBody(getHeader("Content-Type")) && lookUp(body_, name, value);
}

std::string WebRequestInfo::getParam(const std::string& name, long limit) const {
    std::string value;
    if (!findParam(name, &value)) return std::string();
    return cutToCharacters(value, limit);
}

bool WebRequestInfo::hasParam(const std::string& name) const { return findParam(name, nullptr); }

bool WebRequestInfo::isJSONP() const { return hasParam("callback"); }

// Names compare without case and the first match wins; a missing header and an empty one both give
// "".
std::string WebRequestInfo::getHeader(const std::string& name) const {
    for (const auto& header : headers_)
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return header.second;
    return std::string();
}

}  // namespace WebServer
}  // namespace Ruvel
