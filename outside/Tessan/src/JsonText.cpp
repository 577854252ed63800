#include "Ruvel/JsonText.h"

#include "Tessan/Exception.h"

namespace Ruvel {

namespace {

struct TooDeep {};
struct TooLarge {};

// What the parser counts for the parts of a tree. A value's slot twice over: the array or
// object around it grows by doubling. An object member's key sits beside the value's slot
// and grows with it. A container's own block, and the heap block of a text too long for
// the string's inline room.
constexpr size_t SLOT = 2 * sizeof(Json);
constexpr size_t KEY = 2 * sizeof(Json::string_t);
constexpr size_t CONTAINER = 32;
constexpr size_t INLINE_TEXT = 15;  // what libstdc++ keeps inside the string itself
constexpr size_t textBlock(size_t length) {
    return length <= INLINE_TEXT ? 0 : (length + 1 + 16 + 15) / 16 * 16;
}

// Builds the document as the library's own reader does, and refuses an array or object
// opened inside MAX_JSON_DEPTH others, and a tree that grows over its allowance. A reader with a callback would do the same check,
// but it looks through the whole enclosing list at the end of every object (quadratic in a
// long list of objects).
class DepthLimitedReader {
public:
    DepthLimitedReader(Json& result, size_t allowance) : dom_(result), left_(allowance) {}

    bool null() { return charge(SLOT) && dom_.null(); }
    bool boolean(bool value) { return charge(SLOT) && dom_.boolean(value); }
    bool number_integer(Json::number_integer_t value) {
        return charge(SLOT) && dom_.number_integer(value);
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        return charge(SLOT) && dom_.number_unsigned(value);
    }
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        return charge(SLOT) && dom_.number_float(value, text);
    }
    bool string(Json::string_t& value) {
        return charge(SLOT + textBlock(value.size())) && dom_.string(value);
    }
    bool binary(Json::binary_t& value) {
        return charge(SLOT + CONTAINER + value.size()) && dom_.binary(value);
    }
    bool start_object(std::size_t size) {
        open();
        return dom_.start_object(size);
    }
    bool key(Json::string_t& value) {
        return charge(KEY + textBlock(value.size())) && dom_.key(value);
    }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t size) {
        open();
        return dom_.start_array(size);
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return dom_.parse_error(position, token, error);
    }

private:
    void open() {
        if (depth_ >= MAX_JSON_DEPTH) throw TooDeep();
        ++depth_;
        charge(SLOT + CONTAINER);
    }

    bool charge(size_t bytes) {
        if (bytes > left_) throw TooLarge();
        left_ -= bytes;
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    int depth_ = 0;  // the arrays and objects open around the next value
    size_t left_;    // what the tree may still take
};

}  // namespace

Json parseJson(const char* text, size_t length) {
    try {
        if (length == 0 || text == nullptr) return Json::parse(std::string());
        Json result;
        DepthLimitedReader reader(result, maxJsonTree(length));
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
