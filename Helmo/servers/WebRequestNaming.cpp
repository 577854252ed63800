/*
 * Derives event types from request paths and turns a command's event type back into its keyword.
 * getEventType prefers the command and falls back to the page name; commandEventType and
 * commandKeyword share one prefix, so they stay each other's inverse.
 */
#include "servers/WebRequestNaming.h"

#include "Ruvel/WebServer/WebRequestEvent.h"

namespace WebRequestNaming {

namespace {
const char COMMAND_MARK[] = "dvcmd";
const size_t COMMAND_MARK_LENGTH = sizeof(COMMAND_MARK) - 1;
}  // namespace

std::string getCommand(const std::string& path) {
    size_t mark = path.find(COMMAND_MARK);
    if (mark == std::string::npos) return std::string();
    // In "/dvcmd/install" the mark is at 1, so start is 1 + 5 + 1 = 7 and the command is
    // "install". For "/dvcmd" start is 7 with a size of 6, where substr would throw without the
    // check below.
    size_t start = mark + COMMAND_MARK_LENGTH + 1;  // skip the one separator character
    if (start >= path.size()) return std::string();
    return path.substr(start);
}

std::string getPageName(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return path.substr(slash + 1);
}

std::string getEventType(const std::string& requestType, const std::string& path) {
    std::string command = getCommand(path);
    return requestType + "." + (command.empty() ? getPageName(path) : command);
}

bool isSettingsPage(const std::string& name) { return name == "settings.html"; }

std::string commandEventType(const std::string& keyword) {
    return Ruvel::WebServer::WebRequestEvent::Type::NEWRequest + "." + keyword;
}

std::string commandKeyword(const std::string& eventType) {
    const std::string prefix = commandEventType(std::string());
    if (eventType.compare(0, prefix.size(), prefix) != 0) return std::string();
    return eventType.substr(prefix.size());
}

}  // namespace WebRequestNaming
