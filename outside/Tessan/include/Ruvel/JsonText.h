// Parsing of JSON text that comes from outside the program: client frames, command bodies,
// configuration files, the store's answers. Nesting of arrays and objects is limited, so
// no later walk over an accepted document (copy, serialization, masking, destruction) can
// run out of stack, and so is what its tree holds for the length of its text, so a document
// of many empty values ("[{},{},...]", twenty times its text as a tree) is refused instead
// of built.
// Every parse of outside JSON goes through here. Callable from any thread.
#pragma once
#include <cstddef>
#include <string>

#include "Ruvel/TaggedValue.h"

namespace Ruvel {

// Deepest nesting accepted: the root array or object counts as level 1.
constexpr int MAX_JSON_DEPTH = 256;

// What the tree of a document holds, counted while its text is read, in halves of the place
// a number takes in its list: every value counts JSON_VALUE_COUNT, for its place in the list
// or object around it; an array, an object or a string JSON_BLOCK_COUNT more, for the block
// each keeps of its own; a member's key JSON_KEY_COUNT, for its room beside its value. The
// text of strings and keys is not counted: it is never longer than the document's own.
constexpr size_t JSON_VALUE_COUNT = 2;
constexpr size_t JSON_BLOCK_COUNT = 5;
constexpr size_t JSON_KEY_COUNT = 4;

// A document may count twice its length, and JSON_COUNT_BASE more for small ones (nesting
// as deep as allowed). Lists of numbers, names, small records and pairs stay within that
// whatever their length: the costliest ("[{"a":1},...]", "[[1,2],...]", objects nested by
// one-letter keys, "[{"a":""},...]") count from 1.6 to 2 a byte of text. Lists of empty
// values ("[{},...]", "["",...]", "[[1],...]", "[[[[...]]]],...") count 2.2 to 3.5 a
// byte, and are refused once long.
constexpr size_t JSON_COUNT_BASE = 8192;
constexpr size_t maxJsonCount(size_t length) { return JSON_COUNT_BASE + 2 * length; }

// The memory the tree of an accepted document may take, for the memory budgets. What a count
// really takes depends on the JSON library; measured on the costliest shapes within
// maxJsonCount (JsonTreeBench, bench/README.md), building a tree takes at most
// 24 times its text (a list of empty texts, up to its refusal), and the library's freeing of
// it briefly up to 25 times (a list of pairs). The release build's JSONDocumentTest checks
// the trees of those shapes against it.
constexpr size_t JSON_TREE_BASE = 256 * 1024;
constexpr size_t JSON_TREE_PER_TEXT_BYTE = 26;
constexpr size_t maxJsonTree(size_t length) {
    return JSON_TREE_BASE + JSON_TREE_PER_TEXT_BYTE * length;
}

// Throws Exceptions::RuvelException when the text is not JSON, nests deeper than
// MAX_JSON_DEPTH or counts more than maxJsonCount(length).
Json parseJson(const char* text, size_t length);
inline Json parseJson(const std::string& text) { return parseJson(text.data(), text.size()); }

// The same without throwing: a discarded value (is_discarded()) when the text is refused.
Json parseJsonOrDiscarded(const std::string& text);

}  // namespace Ruvel
