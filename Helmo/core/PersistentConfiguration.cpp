#include "core/PersistentConfiguration.h"

#include <cstdio>

#include "Pexo/Logger.h"
#include "core/HelmoSystemInfo.h"
#include "platform/FileUtils.h"

namespace {
const char* const kTag = "Orvik::DrovaneAppl::PersistentConfiguration::";

std::string tag(const char* operation) { return std::string(kTag) + operation; }
}  // namespace

PersistentConfiguration::PersistentConfiguration() = default;
PersistentConfiguration::~PersistentConfiguration() = default;

void PersistentConfiguration::setSystemInfo(HelmoSystemInfo* info) {
    ScopedLock lock(&mutex_);
    systemInfo_ = info;
}

HelmoSystemInfo* PersistentConfiguration::getSystemInfo() const {
    ScopedLock lock(&mutex_);
    return systemInfo_;
}

std::string PersistentConfiguration::getPath() const {
    ScopedLock lock(&mutex_);
    return path_;
}

void PersistentConfiguration::load(const std::string& path) {
    ScopedLock lock(&mutex_);
    Ruvel::JSONDocument::load(path);
}

void PersistentConfiguration::save(const std::string& path, unsigned mode) const {
    ScopedLock lock(&mutex_);
    Ruvel::JSONDocument::save(path, mode);
}

std::string PersistentConfiguration::serialize() const {
    ScopedLock lock(&mutex_);
    return Ruvel::JSONDocument::serialize();
}

void PersistentConfiguration::parse(size_t length, const char* text) {
    ScopedLock lock(&mutex_);
    Ruvel::JSONDocument::parse(length, text);
}

void PersistentConfiguration::load() {
    ScopedLock lock(&mutex_);
    if (!systemInfo_) return;
    path_ = systemInfo_->getDataDirectory() + pathSeparator() + "sys.config";
    Pexo::Logger::instance().log(3, tag("load"), "PersistentConfiguration filename " + path_);
    bool exists = fileExists(path_);
    try {
        load(path_);
        // Only an object can hold the sections; anything else is as bad as broken text.
        if (!json().is_object()) throw Tessan::Exception("sys.config is not a JSON object");
        return;
    } catch (const Tessan::Exception&) {
    }
    if (exists) {
        // Keep what could not be read, so an account is not lost without a trace.
        std::string bad = path_ + ".bad";
        if (std::rename(path_.c_str(), bad.c_str()) == 0) {
            Pexo::Logger::instance().log(5, tag("load"), "Unreadable configuration kept as " + bad);
        }
    }
    json() = Ruvel::Json::object();
    resetDefaults();
    saveFile();
}

void PersistentConfiguration::saveFile() const {
    ScopedLock lock(&mutex_);
    if (!path_.empty()) save(path_, 0600);
}

void PersistentConfiguration::resetDefaults() {
    ScopedLock lock(&mutex_);
    if (!systemInfo_) return;
    resetAccount();
    write("Application", "base_chart_path", systemInfo_->getChartsDirectory());
    write("Updater", "time", systemInfo_->getUpdaterPeriod());
}

void PersistentConfiguration::resetAccount() {
    ScopedLock lock(&mutex_);
    if (!systemInfo_) return;
    write("Account", "user", systemInfo_->getDefaultUser());
    setPassword(systemInfo_->getDefaultPassword());
    write("Account", "token", "");
    write("Account", "status", "notregistered");
}

std::string PersistentConfiguration::read(const char* section, const char* key) const {
    ScopedLock lock(&mutex_);
    return getDocument().get(section).get(key).asString();
}

void PersistentConfiguration::write(const char* section, const char* key, const std::string& value) {
    ScopedLock lock(&mutex_);
    // A section of another type (hand-edited file) gives way to an object.
    if (!json().is_object()) json() = Ruvel::Json::object();
    Ruvel::Json& part = json()[section];
    if (!part.is_object()) part = Ruvel::Json::object();
    part[key] = value;
}

int PersistentConfiguration::readNumber(const char* section, const char* key,
                                        const std::string& fallback) {
    ScopedLock lock(&mutex_);
    if (read(section, key).empty()) write(section, key, fallback);
    return getDocument().get(section).get(key).asInt();
}

std::string PersistentConfiguration::getDefaultUser() const {
    HelmoSystemInfo* info = getSystemInfo();
    return info ? info->getDefaultUser() : std::string();
}

std::string PersistentConfiguration::getDefaultPassword() const {
    HelmoSystemInfo* info = getSystemInfo();
    return info ? info->getDefaultPassword() : std::string();
}

std::string PersistentConfiguration::getUser() const { return read("Account", "user"); }
void PersistentConfiguration::setUser(const std::string& user) { write("Account", "user", user); }

std::string PersistentConfiguration::getPassword() const {
    ScopedLock lock(&mutex_);
    return crypt_.decrypt(read("Account", "secret"));
}

void PersistentConfiguration::setPassword(const std::string& plainText) {
    ScopedLock lock(&mutex_);
    write("Account", "secret", crypt_.crypt(plainText));
}

std::string PersistentConfiguration::getToken() const { return read("Account", "token"); }
void PersistentConfiguration::setToken(const std::string& token) { write("Account", "token", token); }
std::string PersistentConfiguration::getStatus() const { return read("Account", "status"); }
void PersistentConfiguration::setStatus(const std::string& status) { write("Account", "status", status); }

bool PersistentConfiguration::isAccountPreRegistered() const {
    std::string status = getStatus();
    Pexo::Logger::instance().log(3, tag("isAccountPreRegistered"), " account status:" + status);
    return status == "preregistered";
}

bool PersistentConfiguration::isAccountConfigured() const {
    bool configured = !getToken().empty() && !isAccountPreRegistered();
    Pexo::Logger::instance().log(3, tag("isAccountConfigured"),
                                 configured ? " is configured" : " is not configured");
    return configured;
}

std::string PersistentConfiguration::getBaseChartPath() const {
    return read("Application", "base_chart_path");
}
void PersistentConfiguration::setBaseChartPath(const std::string& path) {
    write("Application", "base_chart_path", path);
}

int PersistentConfiguration::getWebPort() { return readNumber("WebServer", "port", "0"); }
void PersistentConfiguration::setWebPort(int port) { write("WebServer", "port", std::to_string(port)); }
int PersistentConfiguration::getAppPort() { return readNumber("Application", "port", "0"); }
void PersistentConfiguration::setAppPort(int port) { write("Application", "port", std::to_string(port)); }

int PersistentConfiguration::getUpdaterPeriod() {
    ScopedLock lock(&mutex_);
    return readNumber("Updater", "time", systemInfo_ ? systemInfo_->getUpdaterPeriod() : "60000");
}
void PersistentConfiguration::setUpdaterPeriod(const std::string& period) {
    write("Updater", "time", period);
}

std::string PersistentConfiguration::getDeviceId() const {
    ScopedLock lock(&mutex_);
    return getDocument().get("kordo_device_id").asString();
}

void PersistentConfiguration::setDeviceId(const std::string& deviceId) {
    ScopedLock lock(&mutex_);
    if (!json().is_object()) json() = Ruvel::Json::object();
    json()["kordo_device_id"] = deviceId;
}
