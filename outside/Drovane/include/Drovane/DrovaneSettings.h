// The settings the main program gives the core library (ApplySettings request) and that
// the core library keeps in its context for the plug-in. Plain value.
#pragma once
#include "Drovane/Api.h"
#include <string>

#include "Drovane/AppInformation.h"

namespace Drovane {

class DROVANE_API DrovaneSettings {
public:
    // Thirteen texts, a flag, a text and the application information, in this order.
    void init(const std::string& username, const std::string& password,
              const std::string& deviceId, const std::string& platform,
              const std::string& osVersion, const std::string& deviceType,
              const std::string& reserved1, const std::string& deviceName,
              const std::string& dataFolder, const std::string& chartFolder,
              const std::string& webServiceUrl, const std::string& weatherAuthUrl,
              const std::string& reserved2, bool identityFlag, const std::string& appVersion,
              const AppInformation& appInformation);

    const std::string& getUsername() const { return username_; }
    const std::string& getPassword() const { return password_; }
    const std::string& getDeviceId() const { return deviceId_; }
    const std::string& getPlatform() const { return platform_; }
    const std::string& getOsVersion() const { return osVersion_; }
    const std::string& getDeviceType() const { return deviceType_; }
    const std::string& getReserved1() const { return reserved1_; }
    const std::string& getDeviceName() const { return deviceName_; }
    const std::string& getDataFolder() const { return dataFolder_; }
    const std::string& getChartFolder() const { return chartFolder_; }
    const std::string& getWebServiceUrl() const { return webServiceUrl_; }
    const std::string& getWeatherAuthUrl() const { return weatherAuthUrl_; }
    const std::string& getReserved2() const { return reserved2_; }
    bool getIdentityFlag() const { return identityFlag_; }
    const std::string& getAppVersion() const { return appVersion_; }
    const AppInformation& getAppInformation() const { return appInformation_; }

    // Where the core library puts downloaded chart files: the chart folder.
    const std::string& getDownloadChartPath() const { return chartFolder_; }

    // A log text of every setting except the user name and the password.
    std::string toString() const;

private:
    std::string username_;
    std::string password_;
    std::string deviceId_;
    std::string platform_;
    std::string osVersion_;
    std::string deviceType_;
    std::string reserved1_;
    std::string deviceName_;
    std::string dataFolder_;
    std::string chartFolder_;
    std::string webServiceUrl_;
    std::string weatherAuthUrl_;
    std::string reserved2_;
    bool identityFlag_ = false;
    std::string appVersion_;
    AppInformation appInformation_;
};

}  // namespace Drovane
