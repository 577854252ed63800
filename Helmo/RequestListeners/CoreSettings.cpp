/*
 * Gathers start-up values from the application's configuration, joins them with what the caller
 * passes and hands everything to the settings in a single init call.
 */
#include "RequestListeners/CoreSettings.h"

#include <stdexcept>

#include "core/AppVersion.h"
#include "core/ApplicationContext.h"
#include "core/HelmoSystemInfo.h"
#include "platform/FileUtils.h"

namespace RequestListeners {

void fillCoreSettings(Drovane::DrovaneSettings& settings, const std::string& user,
                      const std::string& password, const std::string& deviceId,
                      bool identityFlag, const Drovane::AppInformation& application) {
    Configuration& configuration = ApplicationContext::getInstance().getConfiguration();
    HelmoSystemInfo* info = configuration.getSystemInfo();
    // Tested before init, so the caller's settings stay untouched when the platform defaults are
    // absent.
    if (!info) throw std::runtime_error("No platform defaults");
    const PersistentConfiguration& persistent = configuration.getPersistentConfiguration();
    // The arguments go by position and many are texts, so a swapped pair may compile unnoticed.
    // With the base path "/data" and the separator "/", the second chart folder is "/data/CHARTS".
    settings.init(user, password, deviceId, info->getPlatform(), info->getOsVersion(),
                  info->getDeviceType(), info->getEmptyText(), info->getDeviceName(),
                  info->getChartsDirectory(),
                  persistent.getBaseChartPath() + pathSeparator() + "CHARTS",
                  configuration.getValue("Settings", "web_service_url"),
                  configuration.getValue("Settings", "weather_auth_url"),
                  info->getSecondEmptyText(), identityFlag, AppVersion::current(), application);
}

}  // namespace RequestListeners
