// The platform defaults of the main program: data folder, default ports and URLs, the
// identity reported to the core library, the default account and the updater period.
// Abstract; HelmoSystemInfoWin is the one used. Instances are shared read-only by every
// thread once built.
#pragma once
#include <string>

class HelmoSystemInfo {
public:
    virtual ~HelmoSystemInfo() = default;

    virtual std::string getDataDirectory() const = 0;
    virtual std::string getAppPortDefault() const = 0;
    virtual std::string getDocumentRootDefault() const = 0;
    virtual std::string getDefaultUser() const = 0;
    virtual std::string getDefaultPassword() const = 0;
    virtual std::string getChartsDirectory() const = 0;
    virtual std::string getApplicationKey() const = 0;
    virtual std::string getPlatform() const = 0;
    virtual std::string getOsVersion() const = 0;
    virtual std::string getDeviceType() const = 0;
    virtual std::string getEmptyText() const = 0;
    virtual std::string getDeviceName() const = 0;
    virtual std::string getWebServiceUrl() const = 0;
    virtual std::string getWeatherAuthUrl() const = 0;
    virtual std::string getWebViewType() const = 0;
    virtual std::string getStoreUrl() const = 0;
    virtual std::string getSecondEmptyText() const = 0;
    virtual std::string getUpdaterPeriod() const = 0;
    virtual std::string getBackgroundProductType() const = 0;
};
