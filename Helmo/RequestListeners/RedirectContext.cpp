/*
 * Builds the addresses a redirect can lead to: store pages on top of the configured store address,
 * and the interface's own pages as relative names. The register, Facebook and password builders
 * branch on the web view type: an empty one gives the plain page, another one the page that takes
 * it as "viewType". Parameters are joined by hand, so each builder has to know whether its address
 * already has a query and whether the piece it appends brings its own "&".
 */
#include "RequestListeners/RedirectContext.h"

#include <utility>

#include "Gondal/Exception.h"
#include "Gondal/Win32FileSystem.h"
#include "Pexo/Logger.h"
#include "RequestListeners/RequestRouting.h"
#include "Ruvel/HTTPMessage.h"
#include "core/ApplicationContext.h"
#include "core/HelmoSystemInfo.h"
#include "servers/WebRequestNaming.h"

namespace RequestListeners {

namespace {

const char* const CLASS_NAME = "RedirectContext";

Configuration& configuration() { return ApplicationContext::getInstance().getConfiguration(); }

PersistentConfiguration& persistent() { return configuration().getPersistentConfiguration(); }

// The store address without its closing "/", so the page paths join with one "/".
std::string storeAddress() {
    // One closing slash is removed at most: "host/" becomes "host", "host//" becomes "host/". An
    // empty setting stays empty, and the addresses then begin with "/en/".
    std::string address = configuration().getValue("Settings", "store_url");
    if (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

std::string viewType() { return configuration().getWebViewType(); }

// The query of an address starts with "?" unless the address already has one.
std::string querySeparator(const std::string& address) {
    return address.find('?') == std::string::npos ? "?" : "&";
}

}  // namespace

RedirectContext::RedirectContext(std::string type, std::string status,
                                 const Kavel::EventIdentifier& identifier)
    : type_(std::move(type)), status_(std::move(status)), identifier_(identifier) {}

std::string RedirectContext::getStoreUrl() const {
    const std::string url = storeAddress() + "/en/Chartcatalogue/Index";
    Pexo::Logger::instance().log(3, logTag(CLASS_NAME, "getStoreUrl"), " store url:" + url);
    return url;
}

// The free-space piece is computed once, so the logged line and the returned address show the same
// number. It can follow the token directly because it starts with "&".
std::string RedirectContext::getAutologonStoreUrl() const {
    const std::string page = storeAddress() + "/en/Account/LogOnService?token=";
    const std::string freeSpace = getFreeSpaceParam();
    // The token is left out of the log line.
    Pexo::Logger::instance().log(3, logTag(CLASS_NAME, "getAutologonStoreUrl"),
                                 " store url:" + page + freeSpace);
    return page + Ruvel::HTTPMessage::encode(persistent().getToken()) + freeSpace;
}

// The result starts with "&" and so fits only behind an address that already has a query. For 1000
// free bytes it is "&free=1000". When the file system call throws a FileSystemException the
// redirect still goes on, with a bare "&" and no value; other exceptions pass to the caller.
std::string RedirectContext::getFreeSpaceParam() const {
    try {
        const std::uint64_t free =
            Gondal::Win32FileSystem::getFreeSpace(persistent().getBaseChartPath());
        return "&free=" + std::to_string(free);
    } catch (const Gondal::FileSystemException& e) {
        Pexo::Logger::instance().log(3, logTag(CLASS_NAME, "getFreeSpaceParam"),
                                     "Redirect Error:" + e.getDescription());
        return "&";
    }
}

std::string RedirectContext::getRegisterStoreUrl() const {
    const std::string view = viewType();
    // The two forms differ in their query: "Register" has none yet, "RegisterWS?viewType=..." has
    // one. querySeparator therefore yields "?" for the first and "&" for the second when the
    // account data is appended.
    std::string url = view.empty() ? storeAddress() + "/en/Account/Register"
                                   : storeAddress() + "/en/Account/RegisterWS?viewType=" +
                                         Ruvel::HTTPMessage::encode(view);
    PersistentConfiguration& account = persistent();
    // An account that is not preregistered gets the bare page, without user name, password, token
    // or device type.
    if (account.isAccountPreRegistered()) {
        url += querySeparator(url) + "username=" + Ruvel::HTTPMessage::encode(account.getUser()) +
               "&password=" + Ruvel::HTTPMessage::encode(account.getPassword()) +
               "&token=" + Ruvel::HTTPMessage::encode(account.getToken()) + "&" + getDeviceTypeParam();
    }
    return url;
}

// Comes without a leading separator, unlike getFreeSpaceParam, so callers put the "&" before it.
// Without a system info object the value is empty: "devicetype=".
std::string RedirectContext::getDeviceTypeParam() const {
    HelmoSystemInfo* info = configuration().getSystemInfo();
    return "devicetype=" + Ruvel::HTTPMessage::encode(info ? info->getDeviceType() : std::string());
}

std::string RedirectContext::getFacebookLogonStoreUrl(const std::string& deviceId) const {
    const std::string view = viewType();
    // Without a view type this falls back to the ordinary register page, and deviceId is not used
    // at all.
    std::string url = view.empty() ? storeAddress() + "/en/Account/Register"
                                   : storeAddress() + "/en/Account/LogOnFacebookWs?viewType=" +
                                         Ruvel::HTTPMessage::encode(view) + "&deviceId=" + Ruvel::HTTPMessage::encode(deviceId);
    // The callback leads back to this program's own web server on the configured port. It is an
    // address inside an address, so it goes through serializeParams as one parameter value.
    const std::string callback = makeLoopbackAddress() + ":" +
                                 std::to_string(persistent().getWebPort()) +
                                 "/dvcmd/loginfbresult";
    url += querySeparator(url) + Ruvel::HTTPMessage::serializeParams({{"callbackUrl", callback}});
    return url + "&" + getDeviceTypeParam();
}

std::string RedirectContext::getPasswordRecoveryStoreUrl() const {
    const std::string view = viewType();
    if (view.empty()) return storeAddress() + "/en/Account/PasswordRecovery";
    return storeAddress() + "/en/Account/PasswordRecovery?viewType=" + Ruvel::HTTPMessage::encode(view);
}

std::string RedirectContext::getMapStatusPage() const { return "mapStatus.html"; }

std::string RedirectContext::getAccountPage() const {
    // The status came in as a parameter of the browser's command, so it is encoded before it
    // becomes part of a new address.
    return "account.html?status=" + Ruvel::HTTPMessage::encode(status_);
}

std::string RedirectContext::getSettingsPage() const {
    return "settings.html?dvcmd=readsettings&status=mapstatus";
}

std::string RedirectContext::getCommand() const { return WebRequestNaming::commandKeyword(type_); }

// Compares the keyword derived from the event type, not the type itself. Redirect uses the result
// to keep a preregistered account from forcing a refresh on these two commands.
bool RedirectContext::isAccountCreation() const {
    const std::string command = getCommand();
    return command == "crtaccredir" || command == "createfacebookredir";
}

}  // namespace RequestListeners
