// Reads the fields of a response from a JSON object (the store catalogue's scripted
// answers): a member that is missing or of another kind leaves the field as it is.
// Internal to the library.
#pragma once
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "Drovane/Error.h"
#include "Drovane/ProductIdentifier.h"
#include "Drovane/StringList.h"

namespace Drovane {

class FieldSource {
public:
    using Json = nlohmann::ordered_json;

    explicit FieldSource(const Json& object) : object_(object) {}

    template <typename T>
    void read(const char* name, T& value) const {
        if (!object_.is_object()) return;
        auto it = object_.find(name);
        if (it == object_.end()) return;
        if constexpr (std::is_same<T, bool>::value) {
            if (it->is_boolean()) value = it->template get<bool>();
        } else if constexpr (std::is_arithmetic<T>::value) {
            if (it->is_number()) value = it->template get<T>();
        } else if constexpr (std::is_same<T, std::string>::value) {
            if (it->is_string()) value = it->template get<std::string>();
        } else {
            readValue(*it, value);
        }
    }

private:
    static void readValue(const Json& json, ProductIdentifier& value);
    static void readValue(const Json& json, StringList& value);
    static void readValue(const Json& json, Error& value);
    template <typename T>
    static void readValue(const Json&, T&) {}  // records and lists not scripted

    const Json& object_;
};

}  // namespace Drovane
