#include "Ruvel/SecretMask.h"

#include <cctype>

#include "Gondal/Converter.h"
#include "Ruvel/JsonText.h"

namespace Ruvel {
namespace SecretMask {

const char MASK[] = "***";

namespace {

// The one list of secret names, compared with the name in lower case and without "_",
// "-" and ".". A name holding one of these words is secret:
const char* const SECRET_WORDS[] = {"password", "user", "token", "secret", "receipt"};
// and so is a name equal to one of these: the voucher's private code, the installation's
// application key and the device identity that carries it to the store.
const char* const SECRET_NAMES[] = {"privid", "applicationkey", "deviceid"};

std::string normalized(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '_' && c != '-' && c != '.') out += c;
    }
    return Gondal::Converter::lowerCase(std::move(out));
}

bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
           c == '%' || c == '[' || c == ']';
}

bool endsValue(char c) {
    return c == '&' || c == '"' || c == '\'' || c == '#' || c == '<' || c == '>' ||
           std::isspace(static_cast<unsigned char>(c));
}

// The end of the JSON string that opens at text[start] ('"'): the index after its closing
// quote, or text.size() when the text ends inside it.
size_t stringEnd(const std::string& text, size_t start) {
    for (size_t i = start + 1; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return i + 1;
    }
    return text.size();
}

// The end of the JSON value that starts at text[start]: a string, a nested object or
// array, or a bare word; text.size() when the text ends inside it.
size_t valueEnd(const std::string& text, size_t start) {
    if (start < text.size() && text[start] == '"') return stringEnd(text, start);
    int depth = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            i = stringEnd(text, i) - 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) return i;
            if (--depth == 0) return i + 1;
        } else if (c == ',' && depth == 0) {
            return i;
        }
    }
    return text.size();
}

// Masks the value of every secret member of a JSON text that may be cut anywhere; the
// text is not parsed as a whole.
std::string maskMembers(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        const size_t end = stringEnd(text, i);
        out.append(text, i, end - i);
        size_t next = end;
        while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next]))) ++next;
        if (next >= text.size() || text[next] != ':' || end - i < 2 ||
            !isSecretName(text.substr(i + 1, end - i - 2))) {
            i = end;
            continue;
        }
        ++next;
        while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next]))) ++next;
        out += ":\"";
        out += MASK;
        out += '"';
        i = valueEnd(text, next);
    }
    return out;
}

}  // namespace

bool isSecretName(const std::string& name) {
    const std::string plain = normalized(name);
    for (const char* word : SECRET_WORDS)
        if (plain.find(word) != std::string::npos) return true;
    for (const char* secret : SECRET_NAMES)
        if (plain == secret) return true;
    return false;
}

std::string maskQuery(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (!isNameChar(text[i])) {
            out += text[i++];
            continue;
        }
        size_t nameEnd = i;
        while (nameEnd < text.size() && isNameChar(text[nameEnd])) ++nameEnd;
        out.append(text, i, nameEnd - i);
        if (nameEnd < text.size() && text[nameEnd] == '=' &&
            isSecretName(text.substr(i, nameEnd - i))) {
            out += '=';
            size_t valueEnd = nameEnd + 1;
            while (valueEnd < text.size() && !endsValue(text[valueEnd])) ++valueEnd;
            if (valueEnd > nameEnd + 1) out += MASK;
            i = valueEnd;
        } else {
            i = nameEnd;
        }
    }
    return out;
}

void maskJson(Json& value) {
    if (value.is_object()) {
        // The store's SD-space answer names the account's user in "name".
        bool userNamed = value.contains("total_size_sd");
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (isSecretName(it.key()) || (userNamed && it.key() == "name")) {
                if (!it.value().is_null()) it.value() = MASK;
            } else {
                maskJson(it.value());
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) maskJson(element);
    } else if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (text.find('=') != std::string::npos) value = maskQuery(text);
    }
}

std::string maskText(const std::string& text) {
    Json parsed = parseJsonOrDiscarded(text);
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) return maskQuery(text);
    maskJson(parsed);
    return parsed.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string maskHead(const std::string& text, size_t limit) {
    if (text.size() <= limit) return maskText(text);
    return maskQuery(maskMembers(text.substr(0, limit))) + " ... (" + std::to_string(text.size()) +
           " bytes)";
}

namespace {
// Whether maskJson leaves value and everything in it as it is; depth counts the arrays and
// objects around value. Deep documents are left to maskText, whose parser refuses them.
bool cleanBelow(const Json& value, int depth) {
    if (value.is_object() || value.is_array()) {
        if (depth + 2 >= MAX_JSON_DEPTH) return false;
        const bool userNamed = value.is_object() && value.contains("total_size_sd");
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (value.is_object() && (isSecretName(it.key()) || (userNamed && it.key() == "name")))
                return false;
            if (!cleanBelow(it.value(), depth + 1)) return false;
        }
        return true;
    }
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        return text.find('=') == std::string::npos || maskQuery(text) == text;
    }
    return true;
}
}  // namespace

bool isClean(const Json& value) {
    return (value.is_object() || value.is_array()) && cleanBelow(value, 0);
}

std::string maskHead(const std::string& text, bool clean, size_t limit) {
    if (!clean || text.size() > limit) return maskHead(text, limit);
    const bool lineEnd = !text.empty() && text.back() == '\n';
    return text.substr(0, text.size() - (lineEnd ? 1 : 0));
}

}  // namespace SecretMask
}  // namespace Ruvel
