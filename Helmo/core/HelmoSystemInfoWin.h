// The platform defaults of this computer. One process-wide instance (processInstance)
// lives until the process ends; the configuration objects and Root hold plain pointers
// to it. Read-only after construction, so any thread may use it.
#pragma once
#include "core/HelmoSystemInfo.h"
#include "core/InstallSettings.h"

class HelmoSystemInfoWin : public HelmoSystemInfo {
public:
    // Builds the data folder (common application data + "/Vexa/Stavolo", created level by
    // level) and reads the installation settings there. Throws Exceptions::StartupFailure
    // when the common application-data folder cannot be had.
    HelmoSystemInfoWin();

    // The process-wide instance, built on first use (main touches it first, inside its
    // guard, so a failure is reported instead of ending the process before main).
    static HelmoSystemInfoWin& processInstance();

    std::string getDataDirectory() const override;
    std::string getAppPortDefault() const override;
    std::string getDocumentRootDefault() const override;
    std::string getDefaultUser() const override;
    std::string getDefaultPassword() const override;
    std::string getChartsDirectory() const override;
    std::string getApplicationKey() const override;
    std::string getPlatform() const override;
    std::string getOsVersion() const override;
    std::string getDeviceType() const override;
    std::string getEmptyText() const override;
    std::string getDeviceName() const override;
    std::string getWebServiceUrl() const override;
    std::string getWeatherAuthUrl() const override;
    std::string getWebViewType() const override;
    std::string getStoreUrl() const override;
    std::string getSecondEmptyText() const override;
    std::string getUpdaterPeriod() const override;
    std::string getBackgroundProductType() const override;

private:
    // Host of the web-service and store URLs for the developer environment.
    std::string hostForEnvironment(int environment) const;

    std::string dataDirectory_;
    InstallSettings install_;
};
