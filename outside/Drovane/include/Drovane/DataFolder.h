// The common data folder: $PROGRAMDATA, else /var/lib for root, else $XDG_DATA_HOME
// (default ~/.local/share); then "/Vexa/Stavolo". Created level by level on request.
#pragma once
#include "Drovane/Api.h"
#include <string>
#include <vector>

namespace Drovane {

// The folder path; when create is true, missing levels are made (mode 0755).
DROVANE_API std::string dataFolder(bool create = false);

// The core library's own files, which nobody else may read through it: the key and the
// request journal (DROVANE_JOURNAL), wherever that is.
DROVANE_API std::vector<std::string> ownFiles();

}  // namespace Drovane
