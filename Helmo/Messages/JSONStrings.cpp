#include "Messages/JSONStrings.h"

#include "Ruvel/TaggedValue.h"

namespace Messages {

namespace {

// Bytes the serializer copies unchanged; a text of only these needs no escaping.
bool isPlain(const std::string& text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') return false;
    }
    return true;
}

}  // namespace

void appendJsonString(std::string& out, const std::string& text) {
    if (isPlain(text)) {
        out += '"';
        out += text;
        out += '"';
    } else {
        out += Ruvel::Json(text).dump(-1, ' ', false, Ruvel::Json::error_handler_t::replace);
    }
}

}  // namespace Messages
