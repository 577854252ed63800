/*
 * Supplies the Windows defaults: constants, values derived from the data folder, and values read
 * from the installation settings. The constructor creates the folder and then reads the settings
 * in it, so the getters only combine what is already there. Web-service and store URLs are put
 * together from a host and a path, both chosen by the developer environment number on each call.
 * The getters are virtual, so a subclass such as HelmoSystemInfoWinKordo can replace single
 * answers.
 */
#include "core/HelmoSystemInfoWin.h"

#include "Drovane/Responses.h"
#include "Gondal/DeveloperConfig.h"
#include "platform/Exception.h"
#include "platform/FileUtils.h"
#include "platform/StringUtils.h"
#include "win32/ShellFolders.h"

namespace {

// Creates folder when it is not a directory yet; a failure shows later, when files in it
// cannot be written.
void ensureFolder(const std::string& folder) {
    if (!isDirectory(folder)) createDirectory(folder);
}

}  // namespace

HelmoSystemInfoWin::HelmoSystemInfoWin() {
    std::string common;
    if (!win32::getCommonAppDataFolder(common)) {
        throw Exceptions::StartupFailure("SHGetFolderPathW failed", __FILE__, __func__, __LINE__);
    }
    std::string folder = common + pathSeparator() + "Vexa";
    // The parent has to exist before the folder inside it is created.
    ensureFolder(folder);
    folder += pathSeparator() + std::string("Stavolo");
    ensureFolder(folder);
    dataDirectory_ = folder;
    install_ = InstallSettings::readFrom(dataDirectory_);
}

HelmoSystemInfoWin& HelmoSystemInfoWin::processInstance() {
    // Never deleted, so pointers kept by other objects stay valid while the process shuts down. If
    // the constructor throws, the next call tries again.
    static HelmoSystemInfoWin* instance = new HelmoSystemInfoWin();  // lives until exit
    return *instance;
}

std::string HelmoSystemInfoWin::getDataDirectory() const { return dataDirectory_; }
// Text, because Configuration stores it through setValue, which takes strings.
std::string HelmoSystemInfoWin::getAppPortDefault() const { return "30800"; }
std::string HelmoSystemInfoWin::getDocumentRootDefault() const {
    return dataDirectory_ + pathSeparator() + "www";
}
std::string HelmoSystemInfoWin::getDefaultUser() const { return install_.defaultUser; }
std::string HelmoSystemInfoWin::getDefaultPassword() const { return install_.defaultPassword; }
std::string HelmoSystemInfoWin::getChartsDirectory() const { return dataDirectory_; }
std::string HelmoSystemInfoWin::getApplicationKey() const { return install_.applicationKey; }
std::string HelmoSystemInfoWin::getPlatform() const { return "windows"; }

// Versions 10 and 0 give "10.0". A failed query or conversion gives an empty text instead of an
// error.
std::string HelmoSystemInfoWin::getOsVersion() const {
    unsigned long major = 0, minor = 0;
    if (!win32::getOsVersion(major, minor)) return std::string();
    try {
        return toString(major) + "." + toString(minor);
    } catch (const std::exception&) {
        return std::string();
    }
}

std::string HelmoSystemInfoWin::getDeviceType() const { return "pc"; }
std::string HelmoSystemInfoWin::getEmptyText() const { return std::string(); }
std::string HelmoSystemInfoWin::getDeviceName() const { return "my home pc"; }

std::string HelmoSystemInfoWin::hostForEnvironment(int environment) const {
    switch (environment) {
        case 0: return install_.localHost;
        case 1: return install_.ciHost;
        case 3: return install_.devStoreHost;
        default: return install_.storeHost;
    }
}

std::string HelmoSystemInfoWin::getWebServiceUrl() const {
    int environment = Gondal::DeveloperConfig::environment();
    const char* path;
    switch (environment) {
        case 0: path = "/ws-frontend-debug/PublicDeviceService.svc/json"; break;
        // Environments 1 and 2 share this path but not the host: 1 goes to ciHost, 2 to storeHost.
        case 1:
        case 2: path = "/project-ws-frontend-public-test/PublicDeviceService.svc/json"; break;
        case 3: path = "/kordoweb-ws-frontend-public-test/PublicDeviceService.svc/json"; break;
        default: path = "/tolmar-ws-frontend-prod/PublicDeviceService.svc/json"; break;
    }
    return "https://" + hostForEnvironment(environment) + path;
}

// Independent of the developer environment: the host is storeHost and the path is fixed.
std::string HelmoSystemInfoWin::getWeatherAuthUrl() const {
    return "https://" + install_.storeHost + "/authweather-ws-frontend-prod/FrontEndService.svc/json";
}

std::string HelmoSystemInfoWin::getWebViewType() const { return "quelvoViewer"; }

std::string HelmoSystemInfoWin::getStoreUrl() const {
    int environment = Gondal::DeveloperConfig::environment();
    const char* path;
    switch (environment) {
        case 0: path = "/frontoffice-debug/"; break;
        case 1:
        case 2: path = "/project-public-test/"; break;
        case 3: path = "/project-public-test-kordo/"; break;
        default: path = "/"; break;
    }
    return "https://" + hostForEnvironment(environment) + path;
}

std::string HelmoSystemInfoWin::getSecondEmptyText() const { return std::string(); }
std::string HelmoSystemInfoWin::getUpdaterPeriod() const { return "60000"; }
std::string HelmoSystemInfoWin::getBackgroundProductType() const {
    return Drovane::Responses::MapStatus::ProductInfo::TYPE_BACKGROUND_FULL;
}
