#include "Ruvel/JsonText.h"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "Tessan/Exception.h"

namespace Ruvel {

namespace {

struct TooDeep {};
struct TooLarge {};

// The members of an object as its text gives them, a repeated key as often as it comes.
using Members = std::vector<std::pair<std::string, Json>>;

// Leaves each key once, as the library's own reader does: a repeated key keeps the place
// where it came first and takes the value that came last. The repeats are found through the
// members sorted by key, so an object of many keys reads in about the time of a list (the
// library's reader looks through every member for each key: minutes for 100 000 keys).
void mergeRepeatedKeys(Members& members) {
    std::vector<size_t> byKey(members.size());
    std::iota(byKey.begin(), byKey.end(), 0);
    std::sort(byKey.begin(), byKey.end(), [&](size_t a, size_t b) {
        const int order = members[a].first.compare(members[b].first);
        return order < 0 || (order == 0 && a < b);
    });
    std::vector<bool> repeated(members.size());
    for (size_t run = 0, next = 1; run < byKey.size(); run = next++) {
        Json& kept = members[byKey[run]].second;
        for (; next < byKey.size() && members[byKey[next]].first == members[byKey[run]].first;
             ++next) {
            kept = std::move(members[byKey[next]].second);
            repeated[byKey[next]] = true;
        }
    }
    size_t left = 0;
    for (size_t i = 0; i < members.size(); ++i) {
        if (repeated[i]) continue;
        if (left != i) members[left] = std::move(members[i]);
        ++left;
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(left), members.end());
}

// Builds the document from the parser's events, counting what its tree holds as they come
// (JSON_VALUE_COUNT and the others) and the arrays and objects open around them: an array
// or object opened inside MAX_JSON_DEPTH others, or a count past the allowance, ends the
// parse.
class BoundedReader {
public:
    BoundedReader(Json& root, size_t allowance) : root_(root), left_(allowance) {}

    bool null() { return put(JSON_VALUE_COUNT, nullptr); }
    bool boolean(bool value) { return put(JSON_VALUE_COUNT, value); }
    bool number_integer(Json::number_integer_t value) { return put(JSON_VALUE_COUNT, value); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(JSON_VALUE_COUNT, value); }
    bool number_float(Json::number_float_t value, const Json::string_t&) {
        return put(JSON_VALUE_COUNT, value);
    }
    bool string(Json::string_t& value) { return put(BLOCK, std::move(value)); }
    bool binary(Json::binary_t& value) { return put(BLOCK, std::move(value)); }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool key(Json::string_t& key) {
        count(JSON_KEY_COUNT);
        Members& members = top().members;
        // Repeats are merged before the members grow, so an object that repeats its keys
        // holds no more than its distinct ones. After a merge there is room for at least
        // half as many keys again before the next, so merging costs about the sort per key.
        if (members.size() == members.capacity() && members.size() >= MERGE_FROM) {
            mergeRepeatedKeys(members);
            if (members.size() > members.capacity() / 2) members.reserve(2 * members.capacity());
        }
        members.emplace_back(std::move(key), nullptr);
        return true;
    }
    bool end_object() {
        Members& members = top().members;
        if (members.size() > 1) mergeRepeatedKeys(members);
        return close(Json::object_t(std::make_move_iterator(members.begin()),
                                    std::make_move_iterator(members.end())));
    }
    bool end_array() { return close(std::move(top().elements)); }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

private:
    // An array or object being read: its elements, or its members. One is kept for each
    // level of nesting and used again by the next array or object read there.
    struct Open {
        bool object = false;
        Json::array_t elements;
        Members members;
    };

    Open& top() { return open_[depth_ - 1]; }

    // A value with a block of its own besides its place.
    static constexpr size_t BLOCK = JSON_VALUE_COUNT + JSON_BLOCK_COUNT;
    // Objects smaller than this merge their repeated keys only when closed, and their room
    // is kept for the next.
    static constexpr size_t MERGE_FROM = 64;

    template <class Value>
    bool put(size_t counted, Value&& value) {
        count(counted);
        place(Json(std::forward<Value>(value)));
        return true;
    }

    bool open(bool object) {
        if (depth_ >= static_cast<size_t>(MAX_JSON_DEPTH)) throw TooDeep();
        count(BLOCK);
        if (depth_ == open_.size()) open_.emplace_back();
        open_[depth_++].object = object;
        return true;
    }

    // The elements go to the tree whole; the members one by one, their room kept for the
    // next object at this level unless it is a large object's.
    template <class Container>
    bool close(Container&& container) {
        Json value(std::forward<Container>(container));
        top().elements.clear();
        if (top().members.capacity() > MERGE_FROM) {
            top().members = Members();
        } else {
            top().members.clear();
        }
        --depth_;
        place(std::move(value));
        return true;
    }

    // Where the text has the value: the root, the next element of the open array, or the
    // member whose key came last.
    void place(Json&& value) {
        if (depth_ == 0) {
            root_ = std::move(value);
        } else if (top().object) {
            top().members.back().second = std::move(value);
        } else {
            top().elements.push_back(std::move(value));
        }
    }

    void count(size_t counted) {
        if (counted > left_) throw TooLarge();
        left_ -= counted;
    }

    Json& root_;
    std::vector<Open> open_;  // the arrays and objects open around the next value, and more
    size_t depth_ = 0;        // how many of open_ are open
    size_t left_;             // what the document may still count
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
        BoundedReader reader(result, maxJsonCount(length));
        Json::sax_parse(text, text + length, &reader);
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
