// Shell folders and version on Linux: see win32/ShellFolders.h.
#include "win32/ShellFolders.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace win32 {

namespace {

// stat follows symbolic links, so a link to a directory counts as a folder; a path that cannot be
// examined does not.
bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p; true when the folder exists afterwards.
bool makeFolders(const std::string& path) {
    if (path.empty()) return false;
    // Starting at 1 keeps a leading slash from yielding an empty part: "/var/lib" gives "/var",
    // then "/var/lib".
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            std::string part = path.substr(0, pos);
            // EEXIST is tolerated because another process may create the level between the check
            // and mkdir. A plain file of that name gives EEXIST too, which the final isFolder
            // turns into false.
            if (!isFolder(part) && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    return isFolder(path);
}

std::string fromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace

// PROGRAMDATA wins for every user, root included; an empty variable counts as unset. path is
// written only on success.
bool getCommonAppDataFolder(std::string& path) {
    std::string folder = fromEnvironment("PROGRAMDATA");
    if (folder.empty()) {
        if (::geteuid() == 0) {
            folder = "/var/lib";
        } else {
            folder = fromEnvironment("XDG_DATA_HOME");
            if (folder.empty()) {
                std::string home = fromEnvironment("HOME");
                if (home.empty()) return false;
                folder = home + "/.local/share";
            }
        }
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (!makeFolders(folder)) return false;
    path = folder;
    return true;
}

bool getOsVersion(unsigned long& major, unsigned long& minor) {
    struct utsname name {};
    if (::uname(&name) != 0) return false;
    unsigned long a = 0, b = 0;
    // Scanning stops after the second number, so a release of "6.8.0-generic" gives 6 and 8.
    if (std::sscanf(name.release, "%lu.%lu", &a, &b) != 2) return false;
    major = a;
    minor = b;
    return true;
}

}  // namespace win32
