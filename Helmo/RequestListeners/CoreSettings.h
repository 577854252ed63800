// The settings that the client registrations give the core library: those of start-up
// (platform defaults of the configuration, chart folder, service addresses, application
// version) with the caller's account, device identity, identity flag and application.
// Reads the configuration when called; any thread.
#pragma once
#include <string>

#include "Drovane/AppInformation.h"
#include "Drovane/DrovaneSettings.h"

namespace RequestListeners {

void fillCoreSettings(Drovane::DrovaneSettings& settings, const std::string& user,
                      const std::string& password, const std::string& deviceId,
                      bool identityFlag, const Drovane::AppInformation& application);

}  // namespace RequestListeners
