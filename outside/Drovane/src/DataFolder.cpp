/*
 * Finds the folder for the library's data from the environment and the user, creating it on
 * request, and lists the files the library itself keeps: the key file and, if one is set, the
 * journal.
 */
#include "Drovane/DataFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace Drovane {

namespace {
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}
}  // namespace

std::string dataFolder(bool create) {
    std::string base = env("PROGRAMDATA");
    if (base.empty()) {
        if (geteuid() == 0) {
            base = "/var/lib";
        } else {
            base = env("XDG_DATA_HOME");
            if (base.empty()) base = env("HOME") + "/.local/share";
        }
    }
    const std::string folder = base + "/Vexa/Stavolo";
    if (create) {
        // Creates one level per pass, as mkdir() makes no parents: /var, /var/lib, /var/lib/Vexa,
        // then the whole path when find() gives npos. The path is returned even if a level fails.
        for (std::size_t pos = 1; pos != std::string::npos;) {
            pos = folder.find('/', pos + 1);
            const std::string level = folder.substr(0, pos);
            if (::mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) break;
        }
    }
    return folder;
}

std::vector<std::string> ownFiles() {
    std::vector<std::string> files{dataFolder(false) + "/drovane.key"};
    const std::string journal = env("DROVANE_JOURNAL");
    if (!journal.empty()) files.push_back(journal);
    return files;
}

}  // namespace Drovane
