/*
 * Keeps the account, chart path, ports, update period and device id in a JSON document, using the
 * base class for file access, values and the mutex. load() places the file in the data directory
 * and, when it yields no JSON object, builds a new document from the installation's defaults and
 * saves it. Methods holding the mutex call others that take it again, so it has to be one that the
 * same thread can lock repeatedly.
 */
#include "core/PersistentConfiguration.h"

#include "Pexo/Logger.h"
#include "core/HelmoSystemInfo.h"
#include "core/UnreadableConfiguration.h"

namespace {
const char* const kTag = "Orvik::DrovaneAppl::PersistentConfiguration::";

std::string tag(const char* operation) { return std::string(kTag) + operation; }
}  // namespace

// The mode leaves reading and writing to the file's owner, since the document holds the account's
// token and secret.
PersistentConfiguration::PersistentConfiguration() : ConfigurationFile("sys.config", 0600) {}
PersistentConfiguration::~PersistentConfiguration() = default;

void PersistentConfiguration::load() {
    ScopedLock lock(&getMutex());
    HelmoSystemInfo* info = getSystemInfo();
    // Without system info there is no data directory to place the file in, so the document stays
    // as it was.
    if (!info) return;
    placeIn(info->getDataDirectory());
    const std::string path = getPath();
    Pexo::Logger::instance().log(3, tag("load"), "PersistentConfiguration filename " + path);
    const Read read = readFile();
    if (read == Read::OBJECT) return;
    // Keep what could not be read, so an account is not lost without a trace.
    if (read == Read::BAD) keepUnreadable(path, tag("load"), whyUnreadable(path));
    // Starts from an empty object because resetDefaults() sets only its own keys; a leftover port
    // or device id would survive it.
    json() = Ruvel::Json::object();
    resetDefaults();
    // Saving comes last, after the unreadable file was dealt with, because it writes to that same
    // path.
    saveFile();
}

void PersistentConfiguration::resetDefaults() {
    ScopedLock lock(&getMutex());
    HelmoSystemInfo* info = getSystemInfo();
    if (!info) return;
    resetAccount();
    setValue("Application", "base_chart_path", info->getChartsDirectory());
    setValue("Updater", "time", info->getUpdaterPeriod());
}

// Returns to the default user with an empty token, so isAccountConfigured() answers false until a
// new token is set.
void PersistentConfiguration::resetAccount() {
    ScopedLock lock(&getMutex());
    HelmoSystemInfo* info = getSystemInfo();
    if (!info) return;
    setValue("Account", "user", info->getDefaultUser());
    // Goes through setPassword() so that "secret" holds the encrypted form that getPassword()
    // expects.
    setPassword(info->getDefaultPassword());
    setValue("Account", "token", "");
    setValue("Account", "status", "notregistered");
}

// An empty value is first replaced by the fallback in the document and then converted, so reading
// can change the document: the first getWebPort() stores "0" and returns 0. One lock spans the
// test, the write and the read, so no other thread holding it can step in between.
int PersistentConfiguration::readNumber(const char* section, const char* key,
                                        const std::string& fallback) {
    ScopedLock lock(&getMutex());
    if (getValue(section, key).empty()) setValue(section, key, fallback);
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

std::string PersistentConfiguration::getUser() const { return getValue("Account", "user"); }
void PersistentConfiguration::setUser(const std::string& user) { setValue("Account", "user", user); }

std::string PersistentConfiguration::getPassword() const {
    ScopedLock lock(&getMutex());
    // The lock keeps setPassword() from replacing the secret or using crypt_ meanwhile.
    return crypt_.decrypt(getValue("Account", "secret"));
}

void PersistentConfiguration::setPassword(const std::string& plainText) {
    ScopedLock lock(&getMutex());
    setValue("Account", "secret", crypt_.crypt(plainText));
}

std::string PersistentConfiguration::getToken() const { return getValue("Account", "token"); }
void PersistentConfiguration::setToken(const std::string& token) { setValue("Account", "token", token); }
std::string PersistentConfiguration::getStatus() const { return getValue("Account", "status"); }
void PersistentConfiguration::setStatus(const std::string& status) { setValue("Account", "status", status); }

bool PersistentConfiguration::isAccountPreRegistered() const {
    std::string status = getStatus();
    Pexo::Logger::instance().log(3, tag("isAccountPreRegistered"), " account status:" + status);
    return status == "preregistered";
}

bool PersistentConfiguration::isAccountConfigured() const {
    // Only the status "preregistered" rules out an account that has a token; any other status,
    // even "notregistered", counts as configured once a token is present.
    bool configured = !getToken().empty() && !isAccountPreRegistered();
    Pexo::Logger::instance().log(3, tag("isAccountConfigured"),
                                 configured ? " is configured" : " is not configured");
    return configured;
}

std::string PersistentConfiguration::getBaseChartPath() const {
    return getValue("Application", "base_chart_path");
}
void PersistentConfiguration::setBaseChartPath(const std::string& path) {
    setValue("Application", "base_chart_path", path);
}

int PersistentConfiguration::getWebPort() { return readNumber("WebServer", "port", "0"); }
void PersistentConfiguration::setWebPort(int port) { setValue("WebServer", "port", std::to_string(port)); }
int PersistentConfiguration::getAppPort() { return readNumber("Application", "port", "0"); }
void PersistentConfiguration::setAppPort(int port) { setValue("Application", "port", std::to_string(port)); }

int PersistentConfiguration::getUpdaterPeriod() {
    ScopedLock lock(&getMutex());
    HelmoSystemInfo* info = getSystemInfo();
    // The fallback matters only while no period is stored. After the first call the stored one
    // wins, even if the system info later gives another.
    return readNumber("Updater", "time", info ? info->getUpdaterPeriod() : "60000");
}
void PersistentConfiguration::setUpdaterPeriod(const std::string& period) {
    setValue("Updater", "time", period);
}

std::string PersistentConfiguration::getDeviceId() const {
    ScopedLock lock(&getMutex());
    // The device id lies at the top level of the document, outside the sections, so it is read
    // without getValue().
    return getDocument().get("kordo_device_id").asString();
}

void PersistentConfiguration::setDeviceId(const std::string& deviceId) {
    ScopedLock lock(&getMutex());
    // A document that is not an object is replaced by an empty one, dropping what it held, so that
    // the member can be added.
    if (!json().is_object()) json() = Ruvel::Json::object();
    json()["kordo_device_id"] = deviceId;
}
