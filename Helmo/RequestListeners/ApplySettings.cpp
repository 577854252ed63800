/*
 * Receives the settings page's web commands in execute and hands each to a handler chosen by its
 * keyword. Settings, folder and drive queries are answered at once from local data, as are refused
 * input and failed logins. Applying settings, setting a chart folder and creating an account
 * instead submit a core request, after the request's ID has been tied to the browser event so that
 * the later answer finds its way back. The first two also store user, password and base folder
 * together as pending settings, under the configuration's mutex. Exceptions from the handlers end
 * in execute, which turns them into a failure answer.
 */
#include "RequestListeners/ApplySettings.h"

#include "Drovane/DrovaneSettings.h"
#include "Drovane/Error.h"
#include "Drovane/Requests.h"
#include "Gondal/Win32DriveEnumerator.h"
#include "Messages/JSONErrorWriters.h"
#include "Messages/JSONGetDevices.h"
#include "Messages/JSONGetFolders.h"
#include "Pexo/Logger.h"
#include "RequestListeners/LocalAnswers.h"
#include "RequestListeners/RequestRouting.h"
#include "Ruvel/TaggedValue.h"
#include "core/AppVersion.h"
#include "core/ApplicationContext.h"
#include "core/HelmoSystemInfo.h"
#include "core/LocalizationEngine.h"
#include "platform/FileUtils.h"
#include "platform/HelmoDriveVisitor.h"
#include "platform/ScopedLock.h"
#include "servers/WebRequestNaming.h"
#include "servers/WebResponseEvent.h"
#include "servers/WebServerEvent.h"

namespace RequestListeners {

namespace {

const std::string TAG = logTag("ApplySettings");

Pexo::Logger& logger() { return Pexo::Logger::instance(); }

std::string param(const WebServerEvent& event, const char* name, long limit) {
    return event.getRequestInfo().getParam(name, limit);
}

// Values the page sends for fields the user did not touch.
bool untouched(const std::string& value) { return value.empty() || value == "undefined"; }

Configuration& configuration() { return ApplicationContext::getInstance().getConfiguration(); }
PersistentConfiguration& persistent() { return configuration().getPersistentConfiguration(); }

// A path counts as absolute when it starts with the separator, so an empty path fails too. An
// embedded NUL is refused because interfaces that take C strings would end the path there and work
// on a different folder than the one checked.
bool isAbsolute(const std::string& path) {
    return path.compare(0, pathSeparator().size(), pathSeparator()) == 0 &&
           path.find('\0') == std::string::npos;
}

// The settings file is JSON: a text that is not UTF-8 would be stored changed.
bool isUtf8(const std::string& text) {
    try {
        // The dumped text is thrown away; only the exception matters. Called without an error
        // handler, dump is strict and throws type_error on invalid UTF-8, unlike the replacing
        // mode used in appendJsonString.
        Ruvel::Json(text).dump();
        return true;
    } catch (const Ruvel::Json::type_error&) {
        return false;
    }
}

// A request refused here, answered with the global error the page shows; withResponse:
// after the "response" member the page of that command reads first.
void answerRefused(ApplySettings& listener, const WebServerEvent& event,
                   const Drovane::Error& error, bool withResponse) {
    logger().log(5, TAG, "Refused " + event.getType() + ": " + error.getDescr());
    Ruvel::JSONDocument document;
    if (withResponse) document.getDocument()["response"] = "error";
    Messages::writeGlobalError(document.getDocument(), error);
    answerAtOnce(listener, event.getID(), document);
}

}  // namespace

// readSettings sends this text in place of a stored password, and applySettings takes it back as
// "unchanged". Both must use this one constant, or the placeholder itself would be stored as the
// password.
const char ApplySettings::PASSWORD_PLACEHOLDER[] = "#######";
// isFolderWritable inserts its attempt number before the last four characters, giving
// "2ad72368240~316.1.chk" on the second try. A new name therefore needs a four-character ending as
// well.
const char ApplySettings::MARKER_FILE[] = "2ad72368240~316.chk";

ApplySettings::ApplySettings() : BaseEventListener("ApplySettings") {}

// The length is checked first, so a text of 17 bytes or more is refused before the engine looks at
// it.
bool ApplySettings::isLanguageId(const std::string& language) {
    return language.size() <= 16 && Localization::LocalizationEngine::isLocaleId(language);
}

void ApplySettings::execute(Kavel::Event& event) {
    const WebServerEvent* command = asWebCommand(event);
    if (!command) return;
    const std::string& type = event.getType();
    logger().log(3, TAG, " GOT TYPE" + type);
    if (!isBoundTo(event)) return;
    const std::string keyword = WebRequestNaming::commandKeyword(type);
    try {
        // A keyword that matches no branch falls through without an answer from here, so a newly
        // bound event type also needs its branch.
        if (keyword == "readsettings") readSettings(*command);
        else if (keyword == "settings.html") settingsPage(*command);
        else if (keyword == "applysettings") applySettings(*command);
        else if (keyword == "getfolders") getFolders(*command);
        else if (keyword == "getdevices") getDevices(*command);
        else if (keyword == "submitpath") submitPath(*command);
        else if (keyword == "newaccount") createAccount(*command, false);
        else if (keyword == "newfacebookaccount") createAccount(*command, true);
        else if (keyword == "loginfbresult") loginResult(*command);
    } catch (const std::exception& e) {
        // The exception's text goes to the log only; the browser gets a fixed sentence.
        logger().log(6, TAG, "Settings command " + keyword + " failed: " + e.what());
        answerFailure(*this, event.getID(), "The settings command failed.");
    }
}

void ApplySettings::answerEmpty(const WebServerEvent& event) {
    // The event's ID links the empty response to the waiting browser request. Without an event
    // manager nothing is sent.
    if (Kavel::EventManager* manager = getEventManager()) {
        manager->pushEvent(new WebResponseEvent(std::string(), event.getID()));
    }
}

void ApplySettings::readSettings(const WebServerEvent& event) {
    const std::string user = persistent().getUser();
    // While the default account is in use, the page shows user name and password as empty, as if
    // no account had been entered.
    const bool defaultAccount = user == persistent().getDefaultUser();
    HelmoSystemInfo* info = configuration().getSystemInfo();
    Ruvel::JSONDocument document;
    Ruvel::TaggedValue root = document.getDocument();
    root["username"] = defaultAccount ? std::string() : user;
    // The stored password never leaves the program.
    root["password"] = defaultAccount ? "" : PASSWORD_PLACEHOLDER;
    root["chartPath"] = persistent().getBaseChartPath();
    root["version"] = AppVersion::current();
    root["devtype"] = info ? info->getDeviceType() : std::string();
    Messages::writeHeldGlobalError(root);
    answerAtOnce(*this, event.getID(), document);
}

// The page address doubles as a command: with "dvcmd" set to "applysettings" the request is
// treated as an apply, otherwise it gets the empty answer.
void ApplySettings::settingsPage(const WebServerEvent& event) {
    if (param(event, "dvcmd", 30) == "applysettings") {
        applySettings(event);
        return;
    }
    answerEmpty(event);
}

void ApplySettings::applySettings(const WebServerEvent& event) {
    std::string user = param(event, "username", 256);
    std::string password = param(event, "password", 256);
    // A field the user left alone falls back to the stored value, so the request submitted below
    // carries a complete account.
    if (untouched(user)) user = persistent().getUser();

    if (param(event, "is_kordo", 256) == "true") {
        const std::string language = param(event, "lang", 256);
        // The language is later written into pages and addresses: only a locale id is kept.
        if (isLanguageId(language)) {
            ApplicationContext::getInstance().setLanguage(language);
        } else if (!language.empty()) {
            logger().log(5, TAG, "Language refused, the UI language stays unchanged");
        }
    }
    // Three inputs keep the stored password: empty, "undefined" and the placeholder. A changed
    // user name with an untouched password is thus submitted with the old password.
    if (untouched(password) || password == PASSWORD_PLACEHOLDER) {
        password = persistent().getPassword();
    }
    // The base folder comes from the stored settings, not from the request: this command changes
    // the account and language, while submitPath changes the folder.
    const std::string basePath = persistent().getBaseChartPath();
    {
        // One step for the three pending values, so a concurrent apply never mixes them.
        ScopedLock lock(&configuration().getMutex());
        configuration().setPendingSetting("user_name", user);
        configuration().setPendingSetting("password", password);
        configuration().setPendingSetting("base_chart_path", basePath);
    }
    // The pending setting holds the base folder, but the request gets the sub-folder below it:
    // with "/" as separator, "/media/maps" is submitted as "/media/maps/CHARTS".
    submitSettings(event, user, password, basePath + pathSeparator() + "CHARTS");
}

void ApplySettings::submitSettings(const WebServerEvent& event, const std::string& user,
                                   const std::string& password, const std::string& chartFolder) {
    Configuration& config = configuration();
    HelmoSystemInfo* info = config.getSystemInfo();
    // Several arguments below are read through this pointer. The throw is caught in execute, so
    // the browser still gets its failure answer and no request is recorded or submitted.
    if (!info) throw std::runtime_error("no platform defaults");
    Drovane::Requests::ApplySettings request;
    // The arguments are matched by position alone. Neighbours such as user and password have the
    // same type, so a swapped pair would still compile.
    request.getSettings().init(
        user, password, persistent().getDeviceId(), info->getPlatform(), info->getOsVersion(),
        info->getDeviceType(), info->getEmptyText(), info->getDeviceName(),
        info->getChartsDirectory(), chartFolder, config.getValue("Settings", "web_service_url"),
        config.getValue("Settings", "weather_auth_url"), info->getSecondEmptyText(),
        config.isKordoProgrammer(), AppVersion::current(),
        AppVersion::parseAppInformation(std::string()));
    // Recorded before the submit, so that even a very quick core answer already finds the browser
    // event it belongs to.
    recordPendingWebRequest(request.getID().getValue(), event.getID());
    submit(request);
}

void ApplySettings::createAccount(const WebServerEvent& event, bool social) {
    const std::string user = param(event, "username", 256);
    if (!isUtf8(user)) {
        // The account files cannot hold it: the store would fail without saying why.
        answerRefused(*this, event,
                      Drovane::Error("auth_error_invalid_credentials",
                                     "The user name must be UTF-8 text."),
                      true);
        return;
    }
    // Nothing is filled in from the stored settings here, unlike in applySettings: the password
    // goes into the request as the page sent it. A social account takes the same path and differs
    // only in the flag.
    Drovane::Requests::CreateAccount request;
    request.setUsername(user);
    request.setPassword(param(event, "password", 256));
    request.setFacebookAccount(social);
    recordPendingWebRequest(request.getID().getValue(), event.getID());
    submit(request);
}

void ApplySettings::getFolders(const WebServerEvent& event) {
    const std::string& separator = pathSeparator();
    const std::string path = param(event, "chartPath", 2048);
    const std::string folder = param(event, "folder", 256);
    const std::string target = path + separator + folder;
    logger().log(1, TAG, " path:  " + path);
    logger().log(1, TAG, " folder:" + folder);
    logger().log(1, TAG, " search directories for path:" + target);

    // Only an absolute folder is browsed, one plain name at a time.
    const bool browsable = isAbsolute(path);
    // An empty folder is valid and means "list the path itself". ".." also passes as a single
    // name, while a name containing the separator would skip levels and is refused.
    const bool validStep = folder.empty() || isSingleName(folder, separator);
    std::vector<std::string> names;
    std::string writeTest;
    bool stepTaken = false;
    // The order matters: the target is listed only after both checks have passed. Being listable
    // is not enough to enter it; it must also pass the write test. Otherwise the page stays at the
    // old path, shows that path's sub-folders again and gets the reason in writeTest.
    if (browsable && validStep && getSubFolders(target, names)) {
        if (isFolderWritable(target)) {
            writeTest = "0";
            stepTaken = true;
        } else {
            writeTest = "wriden";
            // getSubFolders appends to the list, so without this the target's names would be mixed
            // with those of the path.
            names.clear();
            getSubFolders(path, names);
        }
    } else {
        writeTest = "accden";
        names.clear();
        // For a path that is not absolute nothing is listed, and the answer returns that path with
        // no folders.
        if (browsable) getSubFolders(path, names);
    }
    // With "/" as separator, "/data/maps" and ".." give "/data", and "/data/maps" and "new" give
    // "/data/maps/new".
    const std::string newPath = stepTaken ? rebuildPath(path, folder, separator) : path;
    logger().log(1, TAG, " pathNew:" + newPath);
    JSONGetFolders document(newPath, names, writeTest);
    logger().log(3, TAG, " response msg:  " + document.serialize());
    answerAtOnce(*this, event.getID(), document);
}

void ApplySettings::getDevices(const WebServerEvent& event) {
    HelmoDriveVisitor visitor;
    // The enumerator reports the drives to the visitor, so its list may be read only after this
    // call.
    Gondal::Win32DriveEnumerator(visitor).enumerate(false);
    const std::vector<std::string> roots(visitor.getDrives().begin(), visitor.getDrives().end());
    JSONGetDevices document(roots);
    logger().log(3, TAG, " response msg:  " + document.serialize());
    answerAtOnce(*this, event.getID(), document);
}

void ApplySettings::submitPath(const WebServerEvent& event) {
    const std::string chartPath = param(event, "chartPath", 2048);
    if (!isAbsolute(chartPath)) {
        // A relative folder would be taken from wherever the service runs.
        answerRefused(*this, event,
                      Drovane::Error("directory_not_found",
                                     "The chart folder must be an absolute path."),
                      false);
        return;
    }
    if (!isUtf8(chartPath)) {
        answerRefused(*this, event,
                      Drovane::Error("directory_not_found",
                                     "The chart folder's name must be UTF-8 text."),
                      false);
        return;
    }
    // The settings request carries account and folder together, so the stored account is sent
    // along unchanged with the new folder.
    const std::string user = persistent().getUser();
    const std::string password = persistent().getPassword();
    {
        ScopedLock lock(&configuration().getMutex());
        configuration().setPendingSetting("base_chart_path", chartPath);
        configuration().setPendingSetting("user_name", user);
        configuration().setPendingSetting("password", password);
    }
    submitSettings(event, user, password, chartPath + pathSeparator() + "CHARTS");
    // Reached only when submitSettings did not throw; otherwise execute sends the failure answer
    // instead of this one.
    answerEmpty(event);
}

void ApplySettings::loginResult(const WebServerEvent& event) {
    const std::string status = param(event, "status", 256);
    logger().log(1, TAG, "Facebook login result received, status:  " + status);
    // A successful login continues as an ordinary apply on the same event, so user name and
    // password are read from this request's parameters. Any other status, even an empty one,
    // becomes the description of the error shown.
    if (status == "success") {
        applySettings(event);
        return;
    }
    Ruvel::JSONDocument document;
    Messages::writeGlobalError(document.getDocument(),
                     Drovane::Error("auth_error_invalid_credentials", status));
    answerAtOnce(*this, event.getID(), document);
}

}  // namespace RequestListeners
