// The service's own files, which no search for source files may take: its data folder
// with everything in it (key, configuration files, logs, bundles, pages) except the chart
// folder, and single files wherever they lie (the key, the journal, the log files).
//
// Decided from identities (device and inode), never from the text of a path: a file is
// private when it is one of the private files or one of the data folder's own entries
// (so a hard link elsewhere is too), or when walking up from the folder that holds it,
// through "..", meets a private folder before it meets the chart folder. Links, "..",
// /proc/self/root and bind mounts of the data folder or a folder above it therefore lead
// to the same answer as the folder's own path.
//
// Built by the search that uses it, from the paths as they are at that moment; a plain
// value, used by one thread at a time.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Gondal/Beneath.h"

namespace Gondal {

class PrivateFiles {
public:
    // dataFolders: folders private with everything below them (a missing one is left
    // out); files: single private files, wherever they are (links in their paths
    // followed: they are the service's own paths); chartFolder: the folder below a data
    // folder that stays open to the search, its last piece not followed when it is a link
    // (a chart folder that is a link opens nothing of a data folder). Never throws.
    PrivateFiles(const std::vector<std::string>& dataFolders,
                 const std::vector<std::string>& files, const std::string& chartFolder);
    PrivateFiles() = default;

    // True when the folder lies in a data folder outside the chart folder (walking up
    // from it). A folder whose way up cannot be read counts as private.
    bool holdsFolder(const Beneath::Folder& folder) const;
    // True when the entry name of folder, not followed when it is a link, is one of the
    // private files or a data folder's own entry. Says nothing about the folder itself.
    bool holdsEntry(const Beneath::Folder& folder, const std::string& name) const;
    // The same for an entry already looked at (Beneath::Folder::statusOf), or for a file
    // opened (Beneath::Folder::openFile): then it is decided from the file itself.
    bool holds(const Beneath::Status& entry) const;

private:
    using Id = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

    std::set<Id> folders_;  // the data folders and their sub-folders but the chart folder
    std::set<Id> files_;    // the single files and the data folders' other entries
    Id chart_{0, 0};
    bool hasChart_ = false;
};

}  // namespace Gondal
