// One waiting redirect command of the browser (event type, "status" parameter, the browser
// request) and the addresses it can lead to: local pages of the interface or store pages.
// Kept by value in the context map of RequestListeners::Redirect and copied out by
// "RedirectorResponse". The builders read the configuration afresh at every call; every
// outside text they put into an address is percent-encoded. Any thread.
#pragma once
#include <string>

#include "Kavel/EventIdentifier.h"

namespace RequestListeners {

class RedirectContext {
public:
    RedirectContext() = default;
    RedirectContext(std::string type, std::string status, const Kavel::EventIdentifier& identifier);

    const std::string& getType() const { return type_; }
    // The browser command's keyword ("idxredir", ...).
    std::string getCommand() const;
    const std::string& getStatus() const { return status_; }
    const Kavel::EventIdentifier& getIdentifier() const { return identifier_; }

    std::string getStoreUrl() const;
    std::string getAutologonStoreUrl() const;
    std::string getFreeSpaceParam() const;
    std::string getRegisterStoreUrl() const;
    std::string getDeviceTypeParam() const;
    std::string getFacebookLogonStoreUrl(const std::string& deviceId) const;
    std::string getPasswordRecoveryStoreUrl() const;
    std::string getMapStatusPage() const;
    std::string getAccountPage() const;
    std::string getSettingsPage() const;
    bool isAccountCreation() const;

private:
    std::string type_;
    std::string status_;
    Kavel::EventIdentifier identifier_{0};
};

}  // namespace RequestListeners
