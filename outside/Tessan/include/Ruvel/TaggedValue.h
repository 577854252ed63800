// A handle on one value inside a JSON document. The handle does not own the value: it
// stays valid as long as the document and the member exist.
//
// Reading never changes the document: get() of an absent member gives a null handle,
// whose reads give "" / 0 / false. operator[] (key) creates the member when absent and is
// meant for writing.
#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace Ruvel {

using Json = nlohmann::ordered_json;

class TaggedValue {
public:
    TaggedValue() = default;
    explicit TaggedValue(Json* value) : value_(value) {}

    // Member by key, created (as null) when absent; turns a null value into an object.
    TaggedValue operator[](const std::string& key);
    TaggedValue operator[](const char* key) { return (*this)[std::string(key)]; }
    // Member by key without creating it: a null handle when absent.
    TaggedValue get(const std::string& key) const;
    bool has(const std::string& key) const;
    // Element by index of an array: a null handle when out of range.
    TaggedValue element(size_t index) const;
    // Elements of an array, members of an object, else 0.
    size_t size() const;

    // True for an absent member or a JSON null.
    bool isNull() const;
    bool isString() const;
    bool isObject() const;
    bool isArray() const;

    // Text of a string; numbers and booleans as their decimal or "true"/"false" text.
    std::string asString() const;
    // Numbers; a string is read as decimal text (0 when it holds none).
    int asInt() const;
    int64_t asInt64() const;
    // Booleans; the strings "true" and "1" are true.
    bool asBool() const;

    TaggedValue& operator=(const std::string& text);
    TaggedValue& operator=(const char* text) { return *this = std::string(text); }
    void setInt(int64_t value);
    void setBool(bool value);
    // Appends an element to an array (a null value becomes an array) and returns it.
    TaggedValue append();
    // Removes a member when present.
    void erase(const std::string& key);

    Json* raw() const { return value_; }

private:
    Json* value_ = nullptr;
};

}  // namespace Ruvel
