/*
 * Fills the structured field types from scripted JSON. A value of the wrong JSON kind changes
 * nothing, while a fitting one replaces the old value.
 */
#include "FieldSource.h"

namespace Drovane {

namespace {
std::string textOf(const FieldSource::Json& json, const char* key) {
    auto it = json.find(key);
    return (it != json.end() && it->is_string()) ? it->get<std::string>() : std::string();
}
}  // namespace

void FieldSource::readValue(const Json& json, ProductIdentifier& value) {
    if (!json.is_object()) return;
    value = ProductIdentifier(textOf(json, "productCode"), textOf(json, "delivery"), textOf(json, "sdDeviceId"));
}

void FieldSource::readValue(const Json& json, StringList& value) {
    if (!json.is_array()) return;
    value.clear();
    for (const Json& item : json)
        if (item.is_string()) value.push_back(item.get<std::string>());
}

void FieldSource::readValue(const Json& json, Error& value) {
    if (!json.is_object()) return;
    // A missing code keeps the one already set, but a missing description becomes empty, so an old
    // text never stays beside a new code.
    value = Error(json.contains("code") ? textOf(json, "code") : value.getCode(), textOf(json, "descr"));
}

}  // namespace Drovane
