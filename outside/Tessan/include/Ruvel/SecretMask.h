// Masks secrets before a query, a document or an answer reaches a log line, the developer
// trace, the console or the core library's request journal: the value of every member or
// parameter whose name is on the one list of secret names (SecretMask.cpp) becomes "***".
// Pure functions, callable from any thread.
#pragma once
#include <string>

#include "Ruvel/TaggedValue.h"

namespace Ruvel {
namespace SecretMask {

extern const char MASK[];  // "***"

// True when a member or parameter of this name carries a secret: user names, passwords,
// tokens, receipts, voucher codes, the installation's application key and the device
// identity it becomes (case, "_", "-" and "." ignored).
bool isSecretName(const std::string& name);
// "a=1&password=x" -> "a=1&password=***"; also finds such parameters inside longer text
// (an address in a page or a document, "name=value" pairs between spaces).
std::string maskQuery(const std::string& text);
// Masks secret members, and secret parameters inside string values, of a JSON value.
void maskJson(Json& value);
// For a log line: a JSON text is masked member by member; any other text parameter by
// parameter.
std::string maskText(const std::string& text);
// For a log line of a text that may be huge (a read-files answer): maskText of the whole
// when it has at most limit bytes; otherwise only its first limit bytes, secret members and
// parameters masked as far as they show, then " ... (<length> bytes)".
constexpr size_t HEAD_LIMIT = 2048;
std::string maskHead(const std::string& text, size_t limit = HEAD_LIMIT);
// True when maskText of value's serialized text gives that text back: an object or array
// the parser accepts, with no secret member, no secret parameter in a text and no
// account name to hide.
bool isClean(const Json& value);
// maskHead(text, limit), where clean tells that text is the serialized text (with or
// without the serializer's line end) of a value for which isClean holds: such a text is
// not parsed again.
std::string maskHead(const std::string& text, bool clean, size_t limit = HEAD_LIMIT);

}  // namespace SecretMask
}  // namespace Ruvel
