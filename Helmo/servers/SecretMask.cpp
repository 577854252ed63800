/*
 * Replaces secret values in a text by MASK and leaves the rest readable. maskText tries the text
 * as JSON and lets maskJson walk an object or array in place; other text goes to maskQuery, which
 * looks for name=value pairs. maskJson also hands strings that hold a '=' to maskQuery, so a query
 * inside a document is masked too.
 */
#include "servers/SecretMask.h"

#include <cctype>

#include "Ruvel/JsonText.h"

namespace SecretMask {

const char MASK[] = "***";

namespace {

const char* const SECRET_WORDS[] = {"password", "user", "token", "secret"};

std::string lower(const std::string& text) {
    std::string out(text);
    // The cast keeps bytes above 127 from reaching tolower as negative values, for which it is
    // undefined.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
           c == '%' || c == '[' || c == ']';
}

bool endsValue(char c) {
    return c == '&' || c == '"' || c == '\'' || c == '#' || c == '<' || c == '>' ||
           std::isspace(static_cast<unsigned char>(c));
}

}  // namespace

// A word anywhere in the name counts, in either case: "userName" and "AccessToken" both match.
bool isSecretName(const std::string& name) {
    std::string low = lower(name);
    for (const char* word : SECRET_WORDS)
        if (low.find(word) != std::string::npos) return true;
    return false;
}

// "?user=bob&x=1" becomes "?user=***&x=1": the run "user" is a secret name, so its value is
// skipped up to '&', while "x" is copied and its value follows as ordinary text. An empty value,
// as in "token=&x=1", stays empty.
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

void maskJson(Ruvel::Json& value) {
    if (value.is_object()) {
        // The store's SD-space answer names the account's user in "name".
        bool userNamed = value.contains("total_size_sd");
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (isSecretName(it.key()) || (userNamed && it.key() == "name")) {
                // The whole value goes, also when it is an object or array; null stays, which
                // shows that nothing was set.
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
    Ruvel::Json parsed = Ruvel::parseJsonOrDiscarded(text);
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) return maskQuery(text);
    maskJson(parsed);
    // The replace handler puts a substitute character for invalid UTF-8, where the default one
    // would throw.
    return parsed.dump(-1, ' ', false, Ruvel::Json::error_handler_t::replace);
}

}  // namespace SecretMask
