/*
 * Fills the main settings document from its file, or from the platform defaults when the file is
 * missing or bad, and then loads the persistent document. setSystemInfo has to run before build,
 * which returns at once without it; the server and URL defaults come from the same object. Methods
 * that take several steps hold the inherited lock throughout and call others that take it again,
 * so the lock must stay re-entrant. Pending settings sit in a separate in-memory document until
 * migrateLegacySettings hands them to the persistent one.
 */
#include "core/Configuration.h"

#include "Pexo/Logger.h"
#include "core/HelmoSystemInfo.h"
#include "core/UnreadableConfiguration.h"
#include "platform/FileUtils.h"

namespace {

const char* const kBuildTag = "Orvik::DrovaneAppl::Configuration::build";

// The user-facing texts by id, in the order they are written.
struct DefaultString {
    const char* id;
    const char* text;
};

const char* const kNotActiveAccount =
    "You have registered your account and Vexa has sent an email to you to verify your "
    "identity, please click to the URL in the validation email, after that you will be able "
    "to proceed.";

// The ids that are error codes must match the codes letter for letter, spaces included, because
// ErrorHandler passes the code to getString as the id.
const DefaultString kDefaultStrings[] = {
    {"auto_updating", "Starting auto updating procedure"},
    {"add_chart", "New map has been added"},
    {"rmv_chart", "Map has been removed"},
    {"success", "No error"},
    {"internal_error",
     "We are sorry, a technical error in our system just happened. Please contact the Vexa "
     "Customer Care."},
    {"comm_error",
     "Not able to connect to Vexa Servers. Be sure your WiFi or Ethernet connection was "
     "established and try again."},
    {"auth_error", "Authentication error. Check user name and password."},
    {"auth_error_notactive_account", kNotActiveAccount},
    {"auth_error_inactive_account", kNotActiveAccount},
    {"auth_error_invalid_credentials",
     "Not able to authenticate. Please be sure you have correctly spelled your username and "
     "password."},
    {"unknown_deviceid", "The current device is unknown."},
    {"file_not_found",
     "The system cannot find a file. It may be that the the file was wrongly deleted or moved "
     "directly using the operating system."},
    {"directory_not_found",
     "The system cannot find a directory. It may be that the the file was wrongly deleted or "
     "moved directly using the operating system."},
    {"md5_failure",
     "The file check fails. Something goes wrong during download/installation process."},
    {"no left space", "No enough space left on the disk."},
    {"bad_status", "Internal check: wrong operation requested on the product."},
    {"interrupted_download", "The download has been paused."},
};

}  // namespace

Configuration::Configuration() : ConfigurationFile("helmol.config", 0644) {}
Configuration::~Configuration() = default;

void Configuration::setSystemInfo(HelmoSystemInfo* info) {
    ScopedLock lock(&getMutex());
    ConfigurationFile::setSystemInfo(info);
    persistent_.setSystemInfo(info);
}

// A file that holds an object is taken as it is, with no defaults added for absent keys. A bad
// file is set aside before the defaults are saved, and a missing one starts from an empty object.
void Configuration::build() {
    ScopedLock lock(&getMutex());
    HelmoSystemInfo* info = getSystemInfo();
    if (!info) return;
    Pexo::Logger& log = Pexo::Logger::instance();
    std::string folder = info->getDataDirectory();
    if (!isDirectory(folder)) createDirectory(folder);
    // Sets the path that readFile and the saves below use; with an empty path saveFile would write
    // nothing.
    placeIn(folder);
    log.log(3, kBuildTag, " filename " + getPath());

    const Read read = readFile();
    if (read == Read::BAD) {
        // The user's ports and document root are in there: kept beside the defaults.
        keepUnreadable(getPath(), kBuildTag, whyUnreadable(getPath()));
        log.log(5, kBuildTag, "Error: configuration load. Applying default value");
        if (!json().is_object()) json() = Ruvel::Json::object();
        applyDefaults();
        save();
    } else if (read == Read::MISSING) {
        json() = Ruvel::Json::object();
        applyServerDefaults();
        applyUrlDefaults();
        applyDefaultStrings();
        // Needed even though applyUrlDefaults may have saved already: the texts are added after
        // that save.
        save();
    }
    persistent_.load();
    log.log(3, kBuildTag, "store_url = " + getValue("Settings", "store_url"));
}

// The persistent document goes first, so if its save throws, the main file is left unwritten.
void Configuration::save() {
    ScopedLock lock(&getMutex());
    persistent_.saveFile();
    saveFile();
}

void Configuration::applyDefaults() {
    ScopedLock lock(&getMutex());
    applyServerDefaults();
    applyUrlDefaults();
    applyDefaultStrings();
}

// Overwrites stored values: a range of "25" becomes "10" again. Without system information nothing
// changes.
void Configuration::applyServerDefaults() {
    ScopedLock lock(&getMutex());
    HelmoSystemInfo* info = getSystemInfo();
    if (!info) return;
    setValue("ApplServer", "listening_port", info->getAppPortDefault());
    setValue("ApplServer", "range", "10");
    setValue("WebServer", "document_root", info->getDocumentRootDefault());
    setValue("Settings", "web_view_type", info->getWebViewType());
}

bool Configuration::urlsMissing() const {
    ScopedLock lock(&getMutex());
    Ruvel::TaggedValue settings = getDocument().get("Settings");
    return settings.get("web_service_url").isNull() || settings.get("store_url").isNull();
}

// One missing URL is enough to rewrite all three: with only store_url absent, a stored
// web_service_url is replaced too. When both are present nothing is written or saved.
void Configuration::applyUrlDefaults() {
    ScopedLock lock(&getMutex());
    HelmoSystemInfo* info = getSystemInfo();
    if (!info || !urlsMissing()) return;
    setValue("Settings", "web_service_url", info->getWebServiceUrl());
    setValue("Settings", "store_url", info->getStoreUrl());
    setValue("Settings", "weather_auth_url", info->getWeatherAuthUrl());
    save();
}

void Configuration::applyDefaultStrings() {
    ScopedLock lock(&getMutex());
    for (const DefaultString& entry : kDefaultStrings) setValue("Strings", entry.id, entry.text);
}

// An id without a text comes back itself, so "foo" gives "foo" and a caller has something to show
// for an unknown code.
std::string Configuration::getString(const std::string& id) const {
    std::string text = getValue("Strings", id);
    return text.empty() ? id : text;
}

void Configuration::migrateLegacySettings() {
    ScopedLock lock(&getMutex());
    Ruvel::TaggedValue pending = pending_.getDocument().get("Settings");
    if (pending.size() == 0) return;
    // Only the keys a writer set move: a chart path alone must not wipe the stored account.
    if (pending.has("user_name")) persistent_.setUser(pending.get("user_name").asString());
    if (pending.has("password")) persistent_.setPassword(pending.get("password").asString());
    persistent_.setToken(pending.get("token").asString());
    if (pending.has("base_chart_path"))
        persistent_.setBaseChartPath(pending.get("base_chart_path").asString());
    // Saved before the pending section is erased: if the save throws, the values stay pending and
    // a later call can move them again.
    save();
    // Moved once: a later answer must not move the same values again.
    pending_.json().erase("Settings");
}

std::string Configuration::getWebViewType() const { return getValue("Settings", "web_view_type"); }
std::string Configuration::getDocumentRoot() const { return getValue("WebServer", "document_root"); }

bool Configuration::isMobile() const {
    HelmoSystemInfo* info = getSystemInfo();
    return info && info->getDeviceType() == "mobile";
}

// HelmoSystemInfoWin reports "pc", so this is false with it and true with HelmoSystemInfoWinKordo;
// without system information it is false as well.
bool Configuration::isKordoProgrammer() const {
    HelmoSystemInfo* info = getSystemInfo();
    return info && info->getDeviceType() == "kordo_programmer";
}

// pending_ is guarded by the main document's lock, the one migrateLegacySettings holds while it
// moves and erases the values, so a write cannot fall between the two steps and be lost.
void Configuration::setPendingSetting(const std::string& key, const std::string& value) {
    ScopedLock lock(&getMutex());
    pending_.getDocument()["Settings"][key] = value;
}

std::string Configuration::getPendingSetting(const std::string& key) const {
    ScopedLock lock(&getMutex());
    return pending_.getDocument().get("Settings").get(key).asString();
}
