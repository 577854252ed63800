// The shell-folder and version queries of Windows that the main program uses, on Linux.
#pragma once
#include <string>

namespace win32 {

// The common application-data folder: $PROGRAMDATA when set, else /var/lib for root, else
// $XDG_DATA_HOME (default ~/.local/share). Created (with its parents) when missing, like
// CSIDL_FLAG_CREATE. False when no folder can be named or created.
bool getCommonAppDataFolder(std::string& path);

// Major and minor number of the running kernel release (uname). False when unreadable.
bool getOsVersion(unsigned long& major, unsigned long& minor);

}  // namespace win32
