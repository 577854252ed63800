// The service's own files as the source search keeps them out: the data folder (the
// main program's and the core library's) but the chart folder, the core library's key
// and journal, and the log files. Stateless; called on the thread of a search.
#pragma once
#include "Gondal/PrivateFiles.h"

namespace Drovane {
class DrovaneSettings;
}

namespace KordoPlugin {

// From the settings copied from the host context and the files the core library and the
// logger name at this moment.
Gondal::PrivateFiles ownFilesOf(const Drovane::DrovaneSettings& settings);

}  // namespace KordoPlugin
