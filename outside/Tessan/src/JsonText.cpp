#include "Ruvel/JsonText.h"

#include "Tessan/Exception.h"

namespace Ruvel {

namespace {

struct TooDeep {};

// Called by the parser before each value; depth counts the arrays and objects around it.
bool limitDepth(int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= MAX_JSON_DEPTH)
        throw TooDeep();
    return true;
}

}  // namespace

Json parseJson(const char* text, size_t length) {
    try {
        if (length == 0 || text == nullptr) return Json::parse(std::string());
        return Json::parse(text, text + length, limitDepth);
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
