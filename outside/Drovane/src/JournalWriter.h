// Builds the JSON object of one journal line: the fields of a request or response, with
// secrets replaced by "***". Internal to the library.
#pragma once
#include <cstdint>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "Drovane/DeviceInfo.h"
#include "Drovane/DrovaneSettings.h"
#include "Drovane/Error.h"
#include "Drovane/FileInformation.h"
#include "Drovane/FileLists.h"
#include "Drovane/MapStatusProductInfo.h"
#include "Drovane/Maps2Check.h"
#include "Drovane/MapsChecked.h"
#include "Drovane/ProductIdentifier.h"
#include "Drovane/StoreRecords.h"
#include "Drovane/StringList.h"
#include "Drovane/VoucherInfo.h"

namespace Drovane {

using Json = nlohmann::ordered_json;

// add() chooses among these overloads by the field's type, so a field of a new non-arithmetic type
// needs a matching toJson declared before its message or record compiles. The std::string one has
// to stand above JournalWriter: argument lookup for a std::string searches only namespace std and
// would not find it here later.
Json toJson(const std::string& value);
Json toJson(const Error& value);
Json toJson(const ProductIdentifier& value);
Json toJson(const StringList& value);
Json toJson(const DrovaneSettings& value);
Json toJson(const VoucherInfo& value);
#define DROVANE_LIST(Name, File, Fields) Json toJson(const Name& value);
#include "Drovane/FileListTable.def"
#undef DROVANE_LIST
Json toJson(const Maps2Check& value);
Json toJson(const MapsChecked& value);
Json toJson(const DeviceInfoList& value);
Json toJson(const FileInformationList& value);
Json toJson(const MapStatusProductList& value);
Json toJson(const ChartRegistrationStatusList& value);
Json toJson(const MapRestoreStatusList& value);

class JournalWriter {
public:
    static const char* const MASK;  // "***"

    // Numbers and bool are stored as JSON values directly. The two add templates have opposite
    // conditions, so exactly one of them is viable for a given T.
    template <typename T>
    typename std::enable_if<std::is_arithmetic<T>::value>::type add(const char* name, T value) {
        object_[name] = value;
    }
    template <typename T>
    typename std::enable_if<!std::is_arithmetic<T>::value>::type add(const char* name,
                                                                      const T& value) {
        object_[name] = toJson(value);
    }
    // Keeps the key in the line and drops the value, so a reader still sees that the field was
    // there.
    void mask(const char* name) { object_[name] = MASK; }

    Json& object() { return object_; }

private:
    // Starts as an object and not as null, so a record that adds no fields comes out as {}.
    Json object_ = Json::object();
};

}  // namespace Drovane
