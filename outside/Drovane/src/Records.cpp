// Constants and out-of-line members of the value records, and their journal forms.
#include <cstdio>

#include "Drovane/AppInformation.h"
#include "Drovane/CartridgeDetection.h"
#include "Drovane/ChartManagement.h"
#include "Drovane/DrovanePluginProvider.h"
#include "Drovane/DrovaneSettings.h"
#include "JournalWriter.h"

namespace Drovane {

// Names and types are separate values: the slot named "tqc" has the type "cartridge" and "fp" has
// "flash", while the SD slot uses "sd" for both. These strings are built during static
// initialisation, so an initialiser in another source file cannot rely on them.
const std::string SlotInfo::SLOT_NAME_TQC = "tqc";
const std::string SlotInfo::SLOT_NAME_FP = "fp";
const std::string SlotInfo::SLOT_NAME_SD = "sd";
const std::string SlotInfo::SLOT_TYPE_TQC = "cartridge";
const std::string SlotInfo::SLOT_TYPE_FP = "flash";
const std::string SlotInfo::SLOT_TYPE_SD = "sd";

const std::string DeviceInfo::DEVICE_TYPE_COMMERCIAL_READER = "commercial_reader";
const std::string DeviceInfo::DEVICE_TYPE_TAMRIN_PROGRAMMER = "tamrin_programmer";

// Store::mapStatus copies type and status from its catalogue as they stand and does not check them
// against these values.
const std::string MapStatusProductInfo::TYPE_CHART = "chart";
const std::string MapStatusProductInfo::TYPE_BACKGROUND_FULL = "background_full";
const std::string MapStatusProductInfo::TYPE_BACKGROUND_LITE = "background_lite";
const std::string MapStatusProductInfo::TYPE_UPDATER = "updater";
const std::string MapStatusProductInfo::TYPE_APP_UPDATER = "app_updater";
const std::string MapStatusProductInfo::STATUS_READY = "ready";
const std::string MapStatusProductInfo::STATUS_DISABLED = "disabled";

// A plain pointer to a literal needs no constructor to run, so unlike the strings above it is
// ready before any dynamic initialisation.
const char* const JournalWriter::MASK = "***";

const char* const DrovanePluginProvider::PLUG_TYPE = "DrovanePlugin";

// PluginBridge::load gives the host this same type and version, so the provider and the host have
// to agree on both constants.
unsigned int DrovanePluginProvider::getVersion() const { return INTERFACE_VERSION; }
std::string DrovanePluginProvider::plugType() const { return PLUG_TYPE; }

ChartManagement::~ChartManagement() = default;

std::string AppInformation::getVersionText() const {
    char text[64];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", version_[0], version_[1], version_[2],
                  version_[3]);
    return text;
}

// Replaces every setting at once. Thirteen string parameters stand in a row, so two swapped
// arguments still compile; callers must keep to this order exactly.
void DrovaneSettings::init(const std::string& username, const std::string& password,
                           const std::string& deviceId, const std::string& platform,
                           const std::string& osVersion, const std::string& deviceType,
                           const std::string& reserved1, const std::string& deviceName,
                           const std::string& dataFolder, const std::string& chartFolder,
                           const std::string& webServiceUrl, const std::string& weatherAuthUrl,
                           const std::string& reserved2, bool identityFlag,
                           const std::string& appVersion, const AppInformation& appInformation) {
    username_ = username;
    password_ = password;
    deviceId_ = deviceId;
    platform_ = platform;
    osVersion_ = osVersion;
    deviceType_ = deviceType;
    reserved1_ = reserved1;
    deviceName_ = deviceName;
    dataFolder_ = dataFolder;
    chartFolder_ = chartFolder;
    webServiceUrl_ = webServiceUrl;
    weatherAuthUrl_ = weatherAuthUrl;
    reserved2_ = reserved2;
    identityFlag_ = identityFlag;
    appVersion_ = appVersion;
    appInformation_ = appInformation;
}

// The user name and the password stay out: this text goes to the log.
std::string DrovaneSettings::toString() const {
    // The two reserved values are left out as well. The application part joins name, variant and
    // version with underscores, as in app=Name_Variant_1.2.0.7.
    return "deviceId=" + deviceId_ + " platform=" + platform_ + " osVersion=" + osVersion_ +
           " deviceType=" + deviceType_ + " deviceName=" + deviceName_ +
           " dataFolder=" + dataFolder_ + " chartFolder=" + chartFolder_ +
           " webServiceUrl=" + webServiceUrl_ + " weatherAuthUrl=" + weatherAuthUrl_ +
           " identity=" + (identityFlag_ ? "true" : "false") + " appVersion=" + appVersion_ +
           " app=" + appInformation_.getName() + "_" + appInformation_.getVariant() + "_" +
           appInformation_.getVersionText();
}

namespace CartridgeDetection {
std::string FileHelper::getDirectoryFromFile(const std::string& path) {
    // Accepts both kinds of slash and cuts at the last one, whichever it is: "/a/b.map" gives "/a"
    // and "C:\a\b.map" gives "C:\a". The result has no trailing slash. "b.map" has no slash and
    // gives an empty string, and so does "/b.map", whose only slash is the first character.
    const auto pos = path.find_last_of("\\/");
    return pos == std::string::npos ? std::string() : path.substr(0, pos);
}
}  // namespace CartridgeDetection

// ---- journal forms ----

Json toJson(const std::string& value) { return value; }

Json toJson(const Error& value) {
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
    // an array. The keys keep the order written here because Json is the ordered kind.
    return Json{{"code", value.getCode()}, {"descr", value.getDescr()}};
}

Json toJson(const ProductIdentifier& value) {
    return Json{{"productCode", value.getProductCode()},
                {"delivery", value.getDelivery()},
                {"sdDeviceId", value.getSdDeviceId()}};
}

// Uses the JSON library's own conversion. The parentheses matter: with braces the value would be
// read as an initialiser list and could end up wrapped in one more array.
Json toJson(const StringList& value) { return Json(value); }

// The user name and password are replaced by the mask, and the two reserved values are not written
// at all. A new setting that holds a secret has to be masked here and also kept out of
// DrovaneSettings::toString.
Json toJson(const DrovaneSettings& v) {
    return Json{{"username", JournalWriter::MASK},
                {"password", JournalWriter::MASK},
                {"deviceId", v.getDeviceId()},
                {"platform", v.getPlatform()},
                {"osVersion", v.getOsVersion()},
                {"deviceType", v.getDeviceType()},
                {"deviceName", v.getDeviceName()},
                {"dataFolder", v.getDataFolder()},
                {"chartFolder", v.getChartFolder()},
                {"webServiceUrl", v.getWebServiceUrl()},
                {"weatherAuthUrl", v.getWeatherAuthUrl()},
                {"identityFlag", v.getIdentityFlag()},
                {"appVersion", v.getAppVersion()},
                {"appName", v.getAppInformation().getName()},
                {"appVariant", v.getAppInformation().getVariant()},
                {"appInfoVersion", v.getAppInformation().getVersionText()}};
}

Json toJson(const VoucherInfo& v) {
    return Json{{"privId", v.getPrivId()},
                {"pubId", v.getPubId()},
                {"plotterId", v.getPlotterId()},
                {"expirationDate", v.getExpirationDate()},
                {"programmedCartridgeCode", v.getProgrammedCartridgeCode()},
                {"reserved", v.getReserved()},
                {"programmingDate", v.getProgrammingDate()},
                {"status", v.getStatus()}};
}

namespace {

// For lists whose files are plain strings. A non-template function wins over the template below
// for the same argument, so such a file becomes a JSON string and not an object.
Json fileJson(const std::string& file) { return file; }

template <class File>
Json fileJson(const File& file) {
    // Each file gets a writer of its own, so its fields form a nested object and do not mix with
    // those of the list.
    JournalWriter out;
    file.writeFields(out);
    return out.object();
}

// The list's own fields, then its files; a list without fields of its own is its array.
template <class List>
Json listJson(const List& list) {
    // Begins as an array, so a list without files gives [] and not null.
    Json files = Json::array();
    for (const auto& file : list.getFiles()) files.push_back(fileJson(file));
    JournalWriter out;
    list.writeFields(out);
    // The form depends on whether writeFields added anything. A list with two files and no fields
    // of its own gives [f1, f2]; with a field n it gives {"n": ..., "files": [f1, f2]}. Giving
    // such a list its first own field therefore changes its journal form from an array to an
    // object.
    if (out.object().empty()) return files;
    // Added after the own fields, so the files stand last in the line.
    out.object()["files"] = std::move(files);
    return out.object();
}

}  // namespace

// Generates the writeFields that fileJson calls for each structured file.
#define DROVANE_FILE(Name, Fields)                                              \
    void Name::writeFields(JournalWriter& out) const { DROVANE_JOURNAL_FIELDS(Fields) }
// Defines the toJson overloads that JournalWriter.h declares from the same table, so a new list in
// the table gets both. The (void)out is for lists with an empty field set, where the parameter
// would otherwise be unused.
#define DROVANE_LIST(Name, File, Fields)                                        \
    void Name::writeFields(JournalWriter& out) const {                          \
        DROVANE_JOURNAL_FIELDS(Fields)                                          \
        (void)out;                                                              \
    }                                                                           \
    Json toJson(const Name& value) { return listJson(value); }
#include "Drovane/FileListTable.def"
#undef DROVANE_LIST
#undef DROVANE_FILE

// The result is the bare array, one object per map in the order of getMaps().
Json toJson(const Maps2Check& v) {
    Json maps = Json::array();
    for (const auto& m : v.getMaps())
        maps.push_back({{"cartridgeCode", m.getCartridgeCode()},
                        {"version", m.getVersion()},
                        {"paths", m.getPaths()},
                        {"files", m.getFiles()}});
    return maps;
}

// Nests two levels: each map has its code and an array of its files, where "exists" tells for each
// one whether it was found.
Json toJson(const MapsChecked& v) {
    Json maps = Json::array();
    for (const auto& m : v.getMaps()) {
        // Made anew for each map, so files do not run over into the next one; a map without files
        // keeps an empty array.
        Json files = Json::array();
        for (const auto& f : m.getFiles())
            files.push_back({{"path", f.getPath()},
                             {"fileName", f.getFileName()},
                             {"exists", f.isExists()},
                             {"location", f.getLocation()}});
        maps.push_back({{"cartridgeCode", m.getCartridgeCode()}, {"files", files}});
    }
    return maps;
}

Json toJson(const DeviceInfoList& v) {
    Json devices = Json::array();
    for (const auto& d : v) {
        Json slots = Json::array();
        // slots is already an array, so the two pairs pushed here become one object with the keys
        // name and type.
        for (const auto& s : d.getSlots()) slots.push_back({{"name", s.getName()}, {"type", s.getType()}});
        devices.push_back({{"name", d.getName()},
                           {"type", d.getType()},
                           {"status", d.getStatus()},
                           {"description", d.getDescription()},
                           {"slots", slots}});
    }
    return devices;
}

// Only path and size are written for each file.
Json toJson(const FileInformationList& v) {
    Json files = Json::array();
    for (const auto& f : v) files.push_back({{"path", f.getPath()}, {"size", f.getSize()}});
    return files;
}

// A selection of the product's fields: the description, validity status, sync status and file
// count that Store::mapStatus sets are not part of the journal line.
Json toJson(const MapStatusProductList& v) {
    Json products = Json::array();
    for (const auto& p : v)
        products.push_back({{"code", p.getCode()},
                            {"name", p.getName()},
                            {"type", p.getType()},
                            {"status", p.getStatus()},
                            {"delivery", p.getDelivery()},
                            {"path", p.getPath()}});
    return products;
}

// One entry per chart code, in the order of the list, so repeated codes stay visible.
Json toJson(const ChartRegistrationStatusList& v) {
    Json list = Json::array();
    for (const auto& c : v) list.push_back({{"code", c.getCode()}, {"status", c.getStatus()}});
    return list;
}

Json toJson(const MapRestoreStatusList& v) {
    Json list = Json::array();
    // The result goes through its own toJson overload, so it is nested under "result" in the same
    // form as elsewhere.
    for (const auto& m : v) list.push_back({{"code", m.getCode()}, {"result", toJson(m.getResult())}});
    return list;
}

}  // namespace Drovane
