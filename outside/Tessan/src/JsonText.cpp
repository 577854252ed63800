#include "Ruvel/JsonText.h"

#include "Tessan/Exception.h"

namespace Ruvel {

namespace {

struct TooDeep {};

// Builds the document as the library's own reader does, and refuses an array or object
// opened inside MAX_JSON_DEPTH others. A reader with a callback would do the same check,
// but it looks through the whole enclosing list at the end of every object (quadratic in a
// long list of objects).
class DepthLimitedReader {
public:
    explicit DepthLimitedReader(Json& result) : dom_(result) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        return dom_.number_float(value, text);
    }
    bool string(Json::string_t& value) { return dom_.string(value); }
    bool binary(Json::binary_t& value) { return dom_.binary(value); }
    bool start_object(std::size_t size) {
        open();
        return dom_.start_object(size);
    }
    bool key(Json::string_t& value) { return dom_.key(value); }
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
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    int depth_ = 0;  // the arrays and objects open around the next value
};

}  // namespace

Json parseJson(const char* text, size_t length) {
    try {
        if (length == 0 || text == nullptr) return Json::parse(std::string());
        Json result;
        DepthLimitedReader reader(result);
        Json::sax_parse(text, text + length, &reader);
        return result;
    } catch (const TooDeep&) {
        throw Exceptions::RuvelException(
            "JSON nests deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels", __FILE__,
            __func__, __LINE__);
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
