#include "Common/KordoPluginOwnFiles.h"

#include <string>
#include <vector>

#include "Drovane/DataFolder.h"
#include "Drovane/DrovaneSettings.h"
#include "Pexo/Logger.h"

namespace KordoPlugin {

Gondal::PrivateFiles ownFilesOf(const Drovane::DrovaneSettings& settings) {
    std::vector<std::string> files = Drovane::ownFiles();
    for (std::string& path : Pexo::Logger::instance().files()) files.push_back(std::move(path));
    // The settings name the main program's data folder, which is the core library's unless
    // the two were started apart.
    const std::vector<std::string> folders{settings.getDataFolder(), Drovane::dataFolder(false)};
    return Gondal::PrivateFiles(folders, files, settings.getDownloadChartPath());
}

}  // namespace KordoPlugin
