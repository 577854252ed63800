// The folder helpers of the settings page: listing, write test, delete, one browse step.
#include <algorithm>
#include <vector>

#include "Gondal/Exception.h"
#include "Gondal/Tokenizer.h"
#include "Gondal/Win32FileSystem.h"
#include "Pexo/Logger.h"
#include "RequestListeners/ApplySettings.h"
#include "RequestListeners/RequestRouting.h"
#include "platform/FileUtils.h"
#include "platform/Stream_T.h"

namespace RequestListeners {

namespace {
// Other names for the marker when something already holds its own name.
const int MARKER_ATTEMPTS = 8;
}  // namespace

bool ApplySettings::getSubFolders(const std::string& path, std::vector<std::string>& names) {
    std::vector<Gondal::Win32FileSystem::Entry> entries;
    try {
        entries = Gondal::Win32FileSystem::listDirectory(path);
    } catch (const Gondal::Exception&) {
        return false;
    }
    std::vector<std::string> found;
    for (const auto& entry : entries) {
        if (entry.isDirectory) found.push_back(entry.name);
    }
    std::sort(found.begin(), found.end());
    names.insert(names.end(), found.begin(), found.end());
    return true;
}

bool ApplySettings::removeFile(const std::string& path) {
    // Read-only and hidden attributes do not keep a file here: deleting needs only the
    // folder's write right.
    return Gondal::Win32FileSystem::removeFile(path);
}

bool ApplySettings::isFolderWritable(const std::string& path) {
    const std::string charts = path + pathSeparator() + "CHARTS";
    const std::string folder = isDirectory(charts) ? charts : path;
    for (int attempt = 0; attempt <= MARKER_ATTEMPTS; ++attempt) {
        std::string name = MARKER_FILE;
        if (attempt > 0) name.insert(name.size() - 4, "." + std::to_string(attempt));
        const std::string marker = folder + pathSeparator() + name;
        FileStream64_T<> stream;
        try {
            // Created only when nothing of that name exists: the test never writes through
            // a file or link that was there before, and deletes only its own file.
            stream.open(marker, "w+x");
            stream.close();
        } catch (const Gondal::Exception&) {
            // Taken by something else, or the folder refuses files: try another name, and
            // when every name fails the folder counts as not writable.
            continue;
        }
        if (!removeFile(marker)) {
            Pexo::Logger::instance().log(5, logTag("ApplySettings", "isFolderWritable"),
                                         "Write-test marker could not be deleted: " + marker);
        }
        return true;
    }
    return false;
}

bool ApplySettings::isSingleName(const std::string& folder, const std::string& separator) {
    return !folder.empty() && folder.find(separator) == std::string::npos &&
           folder.find('\0') == std::string::npos;
}

std::string ApplySettings::rebuildPath(const std::string& path, const std::string& folder,
                                       const std::string& separator) {
    const std::vector<std::string> components = Gondal::Tokenizer::split(path, separator);
    const bool rooted = path.compare(0, separator.size(), separator) == 0;
    size_t count = components.size();
    if (folder == ".." && count > 0) --count;
    std::string rebuilt = rooted ? separator : std::string();
    for (size_t i = 0; i < count; ++i) {
        rebuilt += components[i];
        if (i + 1 < count) rebuilt += separator;
    }
    if (folder != ".." && !folder.empty()) {
        if (count > 0 || !rooted) rebuilt += separator;
        rebuilt += folder;
    }
    return rebuilt;
}

}  // namespace RequestListeners
