// How a browser request path is named: the command keyword after "dvcmd", the page name,
// and the event type a request becomes. Pure functions, callable from any thread.
#pragma once
#include <string>

namespace WebRequestNaming {

// The text that starts one character after the first "dvcmd" of the path and runs to its
// end; empty when "dvcmd" is absent or nothing follows its separator.
std::string getCommand(const std::string& path);
// The text after the last "/" of the path; empty when the path holds no "/".
std::string getPageName(const std::string& path);
// requestType + "." + the command, or + the page name when there is no command.
std::string getEventType(const std::string& requestType, const std::string& path);
bool isSettingsPage(const std::string& name);
// The event type a browser command keyword becomes: "NEW_REQUEST." + keyword.
std::string commandEventType(const std::string& keyword);
// The keyword of a browser command's event type; empty for another type.
std::string commandKeyword(const std::string& eventType);

}  // namespace WebRequestNaming
