// A JSON document whose object members keep their insertion order. Copyable and movable:
// hand an outside document on by move, never by copy.
#pragma once
#include <string>
#include <type_traits>
#include <typeinfo>

#include "Ruvel/TaggedValue.h"
#include "Tessan/Exception.h"

namespace Ruvel {

class JSONDocument;

// True when document.serialize() writes json() and nothing else: neither the class named
// nor the object's own class has a serialize of its own.
template <class Document>
bool writesItsJson(const Document& document) {
    using Plain = std::string (JSONDocument::*)() const;
    if constexpr (std::is_same_v<decltype(&Document::serialize), Plain>)
        return typeid(document) == typeid(Document);
    else
        return false;
}

class JSONDocument {
public:
    JSONDocument();
    virtual ~JSONDocument();
    JSONDocument(const JSONDocument&) = default;
    JSONDocument& operator=(const JSONDocument&) = default;
    JSONDocument(JSONDocument&&) noexcept = default;
    JSONDocument& operator=(JSONDocument&&) noexcept = default;

    // Reads and parses the file; throws Tessan::Exception when it cannot be read or parsed.
    virtual void load(const std::string& path);
    // Writes serialize() atomically (temporary file, fsync, rename) with the given file
    // mode; throws Tessan::Exception on failure.
    virtual void save(const std::string& path, unsigned mode = 0644) const;
    // Compact text followed by exactly one "\n"; invalid UTF-8 is replaced, never thrown.
    virtual std::string serialize() const;
    // Replaces the document with the parsed text; throws Exceptions::RuvelException when
    // the text is not JSON or nests deeper than MAX_JSON_DEPTH (Ruvel/JsonText.h).
    virtual void parse(size_t length, const char* text);
    void parse(const std::string& text) { parse(text.size(), text.data()); }

    TaggedValue getDocument() { return TaggedValue(&root_); }
    TaggedValue getDocument() const { return TaggedValue(const_cast<Json*>(&root_)); }

    Json& json() { return root_; }
    const Json& json() const { return root_; }

private:
    Json root_;
};

}  // namespace Ruvel
