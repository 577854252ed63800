#include "core/Configuration.h"

#include "Pexo/Logger.h"
#include "core/HelmoSystemInfo.h"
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

Configuration::Configuration() = default;
Configuration::~Configuration() = default;

void Configuration::setSystemInfo(HelmoSystemInfo* info) {
    ScopedLock lock(&mutex_);
    systemInfo_ = info;
    persistent_.setSystemInfo(info);
}

HelmoSystemInfo* Configuration::getSystemInfo() const {
    ScopedLock lock(&mutex_);
    return systemInfo_;
}

std::string Configuration::getPath() const {
    ScopedLock lock(&mutex_);
    return path_;
}

void Configuration::load(const std::string& path) {
    ScopedLock lock(&mutex_);
    Ruvel::JSONDocument::load(path);
}

void Configuration::save(const std::string& path, unsigned mode) const {
    ScopedLock lock(&mutex_);
    Ruvel::JSONDocument::save(path, mode);
}

std::string Configuration::serialize() const {
    ScopedLock lock(&mutex_);
    return Ruvel::JSONDocument::serialize();
}

void Configuration::parse(size_t length, const char* text) {
    ScopedLock lock(&mutex_);
    Ruvel::JSONDocument::parse(length, text);
}

void Configuration::build() {
    ScopedLock lock(&mutex_);
    if (!systemInfo_) return;
    Pexo::Logger& log = Pexo::Logger::instance();
    std::string folder = systemInfo_->getDataDirectory();
    if (!isDirectory(folder)) createDirectory(folder);
    path_ = folder + pathSeparator() + "helmol.config";
    log.log(3, kBuildTag, " filename " + path_);

    if (fileExists(path_)) {
        try {
            load(path_);
            // Only an object can hold the sections; anything else is as bad as broken text.
            if (!json().is_object()) throw Tessan::Exception("helmol.config is not a JSON object");
        } catch (const Tessan::Exception&) {
            log.log(5, kBuildTag, "Error: configuration load. Applying default value");
            if (!json().is_object()) json() = Ruvel::Json::object();
            applyDefaults();
            save();
        }
    } else {
        json() = Ruvel::Json::object();
        applyServerDefaults();
        applyUrlDefaults();
        applyDefaultStrings();
        save();
    }
    persistent_.load();
    log.log(3, kBuildTag, "store_url = " + getValue("Settings", "store_url"));
}

void Configuration::save() {
    ScopedLock lock(&mutex_);
    persistent_.saveFile();
    if (!path_.empty()) save(path_, 0644);
}

void Configuration::applyDefaults() {
    ScopedLock lock(&mutex_);
    applyServerDefaults();
    applyUrlDefaults();
    applyDefaultStrings();
}

void Configuration::applyServerDefaults() {
    ScopedLock lock(&mutex_);
    if (!systemInfo_) return;
    setValue("ApplServer", "listening_port", systemInfo_->getAppPortDefault());
    setValue("ApplServer", "range", "10");
    setValue("WebServer", "document_root", systemInfo_->getDocumentRootDefault());
    setValue("Settings", "web_view_type", systemInfo_->getWebViewType());
}

bool Configuration::urlsMissing() const {
    ScopedLock lock(&mutex_);
    Ruvel::TaggedValue settings = getDocument().get("Settings");
    return settings.get("web_service_url").isNull() || settings.get("store_url").isNull();
}

void Configuration::applyUrlDefaults() {
    ScopedLock lock(&mutex_);
    if (!systemInfo_ || !urlsMissing()) return;
    setValue("Settings", "web_service_url", systemInfo_->getWebServiceUrl());
    setValue("Settings", "store_url", systemInfo_->getStoreUrl());
    setValue("Settings", "weather_auth_url", systemInfo_->getWeatherAuthUrl());
    save();
}

void Configuration::applyDefaultStrings() {
    ScopedLock lock(&mutex_);
    for (const DefaultString& entry : kDefaultStrings) setValue("Strings", entry.id, entry.text);
}

std::string Configuration::getString(const std::string& id) const {
    std::string text = getValue("Strings", id);
    return text.empty() ? id : text;
}

void Configuration::migrateLegacySettings() {
    ScopedLock lock(&mutex_);
    Ruvel::TaggedValue pending = pending_.getDocument().get("Settings");
    if (pending.size() == 0) return;
    // Only the keys a writer set move: a chart path alone must not wipe the stored account.
    if (pending.has("user_name")) persistent_.setUser(pending.get("user_name").asString());
    if (pending.has("password")) persistent_.setPassword(pending.get("password").asString());
    persistent_.setToken(pending.get("token").asString());
    if (pending.has("base_chart_path"))
        persistent_.setBaseChartPath(pending.get("base_chart_path").asString());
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

bool Configuration::isKordoProgrammer() const {
    HelmoSystemInfo* info = getSystemInfo();
    return info && info->getDeviceType() == "kordo_programmer";
}

std::string Configuration::getValue(const std::string& section, const std::string& key) const {
    ScopedLock lock(&mutex_);
    return getDocument().get(section).get(key).asString();
}

void Configuration::setValue(const std::string& section, const std::string& key,
                             const std::string& value) {
    ScopedLock lock(&mutex_);
    // A section of another type (hand-edited file) gives way to an object.
    if (!json().is_object()) json() = Ruvel::Json::object();
    Ruvel::Json& part = json()[section];
    if (!part.is_object()) part = Ruvel::Json::object();
    part[key] = value;
}

void Configuration::setPendingSetting(const std::string& key, const std::string& value) {
    ScopedLock lock(&mutex_);
    pending_.getDocument()["Settings"][key] = value;
}

std::string Configuration::getPendingSetting(const std::string& key) const {
    ScopedLock lock(&mutex_);
    return pending_.getDocument().get("Settings").get(key).asString();
}
