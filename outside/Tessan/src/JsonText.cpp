#include "Ruvel/JsonText.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Tessan/Exception.h"

namespace Ruvel {

namespace {

struct TooDeep {};
struct TooLarge {};

// What the parser counts for the parts of a tree. A value's slot twice over: the array or
// object around it grows by doubling. An object member's key sits beside the value's slot
// and grows with it; past LOOKED_THROUGH members it also has an entry in the object's key
// index. A container's own block, and the heap block of a text too long for the string's
// inline room.
constexpr size_t SLOT = 2 * sizeof(Json);
constexpr size_t KEY = 2 * sizeof(Json::string_t);
constexpr size_t INDEX_ENTRY = 96;
constexpr size_t CONTAINER = 32;
constexpr size_t INLINE_TEXT = 15;  // what libstdc++ keeps inside the string itself
constexpr size_t textBlock(size_t length) {
    return length <= INLINE_TEXT ? 0 : (length + 1 + 16 + 15) / 16 * 16;
}

// Objects up to this many members find a repeated key by looking through them; larger
// ones through an index, so an object of many keys costs no more than a list.
constexpr size_t LOOKED_THROUGH = 16;

// Builds the document as the library's own reader does (a repeated key keeps its place and
// takes the last value), and refuses an array or object opened inside MAX_JSON_DEPTH
// others, and a tree that grows over its allowance. The library's reader finds each key
// by looking through the object's members: quadratic in the members of one object.
class LimitedTreeBuilder {
public:
    LimitedTreeBuilder(Json& result, size_t allowance) : root_(result), left_(allowance) {}

    bool null() { return put(SLOT, nullptr); }
    bool boolean(bool value) { return put(SLOT, value); }
    bool number_integer(Json::number_integer_t value) { return put(SLOT, value); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(SLOT, value); }
    bool number_float(Json::number_float_t value, const Json::string_t&) {
        return put(SLOT, value);
    }
    bool string(Json::string_t& value) {
        return put(SLOT + textBlock(value.size()), std::move(value));
    }
    bool binary(Json::binary_t& value) {
        return put(SLOT + CONTAINER + value.size(), std::move(value));
    }
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& key) {
        charge(KEY + textBlock(key.size()));
        Open& open = open_.back();
        auto& members = open.value->get_ref<Json::object_t&>();
        Members& list = members;  // the members in order, without the lookup by key
        size_t at = list.size();
        if (list.size() < LOOKED_THROUGH) {
            for (size_t i = 0; i < list.size(); ++i)
                if (list[i].first == key) at = i;
        } else {
            if (open.index.empty()) {
                for (size_t i = 0; i < list.size(); ++i) open.index.emplace(list[i].first, i);
                charge(list.size() * INDEX_ENTRY);
            }
            charge(INDEX_ENTRY + textBlock(key.size()));
            at = open.index.emplace(key, list.size()).first->second;
        }
        if (at == list.size()) list.emplace_back(std::move(key), nullptr);
        member_ = &list[at].second;
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

private:
    using Members = Json::object_t::Container;
    struct Open {
        Json* value;
        std::unordered_map<std::string, size_t> index;  // key to member, for large objects
    };

    // Places a value where the text has it: the root, the next element of the open array,
    // or the member whose key came last.
    template <class Value>
    Json* place(Value&& value) {
        if (open_.empty()) {
            root_ = Json(std::forward<Value>(value));
            return &root_;
        }
        Json& container = *open_.back().value;
        if (container.is_array()) {
            auto& elements = container.get_ref<Json::array_t&>();
            elements.emplace_back(std::forward<Value>(value));
            return &elements.back();
        }
        *member_ = Json(std::forward<Value>(value));
        return member_;
    }

    template <class Value>
    bool put(size_t bytes, Value&& value) {
        charge(bytes);
        place(std::forward<Value>(value));
        return true;
    }

    bool open(Json::value_t kind) {
        if (open_.size() >= static_cast<size_t>(MAX_JSON_DEPTH)) throw TooDeep();
        charge(SLOT + CONTAINER);
        // A container placed in its parent stays where it is until it is closed: the parent
        // grows only after that.
        open_.push_back(Open{place(kind), {}});
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    void charge(size_t bytes) {
        if (bytes > left_) throw TooLarge();
        left_ -= bytes;
    }

    Json& root_;
    std::vector<Open> open_;    // the arrays and objects open around the next value
    Json* member_ = nullptr;    // the slot of the member whose key came last
    size_t left_;               // what the tree may still take
};

// Where and why the text is not JSON ("parse error at line 3, column 1: syntax error while
// parsing object key - unexpected '}'; expected string literal"), without the library's
// prefix and without the text it last read: that may be part of a password or a token
// of the document, and the reason goes to logs.
std::string describeParseError(const std::string& what) {
    std::string text = what;
    const std::string::size_type prefixEnd = text.rfind("] ", text.find("parse error"));
    if (text.rfind("[json.exception.", 0) == 0 && prefixEnd != std::string::npos)
        text.erase(0, prefixEnd + 2);
    const std::string::size_type read = text.find("; last read: ");
    if (read != std::string::npos) text.erase(read);
    return text;
}

}  // namespace

Json parseJson(const char* text, size_t length) {
    try {
        if (length == 0 || text == nullptr) return Json::parse(std::string());
        Json result;
        LimitedTreeBuilder builder(result, maxJsonTree(length));
        Json::sax_parse(text, text + length, &builder);
        return result;
    } catch (const TooDeep&) {
        throw Exceptions::RuvelException(
            "JSON nests deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels", __FILE__,
            __func__, __LINE__);
    } catch (const TooLarge&) {
        throw Exceptions::RuvelException(
            "JSON holds more values than " + std::to_string(length) + " bytes of text may",
            __FILE__, __func__, __LINE__);
    } catch (const nlohmann::json::parse_error& e) {
        throw Exceptions::RuvelException(describeParseError(e.what()), __FILE__, __func__, __LINE__);
    } catch (const nlohmann::json::exception& e) {
        throw Exceptions::RuvelException(e.what(), __FILE__, __func__, __LINE__);
    }
}

Json parseJsonOrDiscarded(const std::string& text) {
    try {
        return parseJson(text);
    } catch (const Exceptions::RuvelException&) {
        return Json(Json::value_t::discarded);
    }
}

}  // namespace Ruvel
