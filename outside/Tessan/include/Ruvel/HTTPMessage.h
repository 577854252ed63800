// Query-text helper of the HTTP layer.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace Ruvel {

class HTTPMessage {
public:
    using Params = std::vector<std::pair<std::string, std::string>>;

    // "name=value" pairs in the given order joined with "&"; names and values are
    // percent-encoded except for the unreserved characters of RFC 3986 (letters, digits,
    // "-", ".", "_", "~").
    static std::string serializeParams(const Params& params);
    // Percent-encoding of one text as above.
    static std::string encode(const std::string& text);
};

}  // namespace Ruvel
