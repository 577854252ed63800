// Parsing of JSON text that comes from outside the program: client frames, command bodies,
// configuration files, the store's answers. Nesting of arrays and objects is limited, so
// no later walk over an accepted document (copy, serialization, masking, destruction) can
// run out of stack. Every parse of outside JSON goes through here. Callable from any thread.
#pragma once
#include <cstddef>
#include <string>

#include "Ruvel/TaggedValue.h"

namespace Ruvel {

// Deepest nesting accepted: the root array or object counts as level 1.
constexpr int MAX_JSON_DEPTH = 256;

// Throws Exceptions::RuvelException when the text is not JSON or nests deeper than
// MAX_JSON_DEPTH.
Json parseJson(const char* text, size_t length);
inline Json parseJson(const std::string& text) { return parseJson(text.data(), text.size()); }

// The same without throwing: a discarded value (is_discarded()) when the text is refused.
Json parseJsonOrDiscarded(const std::string& text);

}  // namespace Ruvel
