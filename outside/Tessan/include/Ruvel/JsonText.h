// Parsing of JSON text that comes from outside the program: client frames, command bodies,
// configuration files, the store's answers. Nesting of arrays and objects is limited, so
// no later walk over an accepted document (copy, serialization, masking, destruction) can
// run out of stack, and so is the memory the tree takes for the length of its text, so a
// document of many tiny values ("[{},{},...]", twenty times its text as a tree) is refused
// instead of built. Every parse of outside JSON goes through here. Callable from any thread.
#pragma once
#include <cstddef>
#include <string>

#include "Ruvel/TaggedValue.h"

namespace Ruvel {

// Deepest nesting accepted: the root array or object counts as level 1.
constexpr int MAX_JSON_DEPTH = 256;

// The bytes the tree of a document of length bytes of text may take, as the parser counts
// them (a little above what the tree really holds): room for any small document, and for
// a large one a multiple of its text that lists of names, paths and records stay within
// (a list of small records with a nested list each takes about ten times its text).
constexpr size_t JSON_TREE_BASE = 256 * 1024;
constexpr size_t JSON_TREE_PER_TEXT_BYTE = 12;
constexpr size_t maxJsonTree(size_t length) {
    return JSON_TREE_BASE + JSON_TREE_PER_TEXT_BYTE * length;
}

// Throws Exceptions::RuvelException when the text is not JSON, nests deeper than
// MAX_JSON_DEPTH or would take more than maxJsonTree(length).
Json parseJson(const char* text, size_t length);
inline Json parseJson(const std::string& text) { return parseJson(text.data(), text.size()); }

// The same without throwing: a discarded value (is_discarded()) when the text is refused.
Json parseJsonOrDiscarded(const std::string& text);

}  // namespace Ruvel
