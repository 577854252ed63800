// Program and application setups are run from where their download put them: a successful
// Install answer of an "updater" or "app_updater" product names the product's installer
// (its first file) in the chart folder, as an absolute path, instead of the catalogue's
// product path. Used by the simulated store on the hub's worker thread.
#pragma once
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "Drovane/Response.h"

namespace Drovane {

// post, wrapped so that the Install answers it passes on carry the installer's path.
std::function<void(Response*)> withInstallerPath(std::function<void(Response*)> post,
                                                 const nlohmann::ordered_json& catalogue,
                                                 const std::string& chartFolder);

}  // namespace Drovane
