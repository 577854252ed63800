/*
 * Applies an account change and saves it as one step, and maps a settings result to an account
 * status.
 */
#include "ResponseListeners/AccountAnswers.h"

#include "core/ApplicationContext.h"
#include "platform/ScopedLock.h"

namespace ResponseListeners {

void changeAccount(bool migrate, const std::function<void(PersistentConfiguration&)>& change) {
    Configuration& configuration = ApplicationContext::getInstance().getConfiguration();
    ScopedLock lock(&configuration.getMutex());
    if (migrate) configuration.migrateLegacySettings();
    PersistentConfiguration& persistent = configuration.getPersistentConfiguration();
    {
        // Taken inside the configuration lock and released before the save; keep this nesting
        // order. If change throws, the save is skipped.
        ScopedLock accountLock(&persistent.getMutex());
        change(persistent);
    }
    configuration.save();
}

std::string statusAfterSettings(const std::string& errorCode) {
    if (errorCode == "success") return "registered";
    if (errorCode == "auth_error_fb_expired") return "preregistered";
    return "notregistered";
}

}  // namespace ResponseListeners
