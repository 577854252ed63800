// Unreadable configuration files: see UnreadableConfiguration.h.
#include "core/UnreadableConfiguration.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Pexo/Logger.h"
#include "Ruvel/JSONDocument.h"
#include "platform/FileUtils.h"

// An empty answer means missing as well as usable, so a caller that needs the difference must test
// for the file itself. Only Tessan::Exception becomes a reason; another exception passes to the
// caller.
std::string whyUnreadable(const std::string& path) {
    if (!fileExists(path)) return std::string();
    Ruvel::JSONDocument file;
    try {
        file.load(path);
    } catch (const Tessan::Exception& e) {
        return e.getMessage();
    }
    if (file.json().is_object()) return std::string();
    return "Cannot use file " + path + ": it holds no JSON object";
}

// The file is moved, not copied, so path is free for a new file afterwards. When the rename fails
// the file stays at path, and only the log line tells, since nothing is returned.
void keepUnreadable(const std::string& path, const std::string& tag, const std::string& reason) {
    const std::string bad = path + ".bad";
    Pexo::Logger& log = Pexo::Logger::instance();
    if (std::rename(path.c_str(), bad.c_str()) == 0) {
        log.log(5, tag, "Unreadable configuration kept as " + bad + ": " + reason);
    } else {
        log.log(5, tag, "Unreadable configuration " + path + " could not be kept (" +
                            std::strerror(errno) + "): " + reason);
    }
}
