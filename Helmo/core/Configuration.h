// The main configuration document "helmol.config" in the data folder: the port range of
// the local servers, the document root, the store and web-service settings and the table
// of user-facing texts ("Strings"). Holds the pending-settings document (in memory only,
// written by the settings page and the client registrations) and the embedded
// PersistentConfiguration. Lives in the ApplicationContext; built by Root::start and then
// used from many threads: every read, write, load and save takes the document's one
// re-entrant lock, and reads never add members.
#pragma once
#include <string>

#include "Ruvel/JSONDocument.h"
#include "core/ConfigurationFile.h"
#include "core/PersistentConfiguration.h"

class Configuration : public ConfigurationFile {
public:
    Configuration();
    ~Configuration() override;

    // Not owned; stored into the persistent configuration as well.
    void setSystemInfo(HelmoSystemInfo* info);

    // Loads or creates both files. Save failures and unexpected errors throw.
    void build();
    // Saves the persistent document (when its path is set), then the main document.
    void save();
    using ConfigurationFile::save;

    void applyDefaults();
    void applyServerDefaults();
    void applyUrlDefaults();
    void applyDefaultStrings();

    // The text stored under "Strings".id, or id itself when it is empty or absent.
    std::string getString(const std::string& id) const;
    // Moves the pending "Settings" into the persistent configuration and saves; the pending
    // section is emptied so the same values move once.
    void migrateLegacySettings();

    std::string getWebViewType() const;
    std::string getDocumentRoot() const;
    bool isMobile() const;
    bool isKordoProgrammer() const;

    // Any "section"."key" of the main document, under the lock ("" when absent).
    using ConfigurationFile::getValue;
    using ConfigurationFile::setValue;

    // Pending "Settings" keys ("user_name", "password", "base_chart_path"); memory only.
    void setPendingSetting(const std::string& key, const std::string& value);
    std::string getPendingSetting(const std::string& key) const;

    PersistentConfiguration& getPersistentConfiguration() { return persistent_; }
    const PersistentConfiguration& getPersistentConfiguration() const { return persistent_; }

private:
    bool urlsMissing() const;

    Ruvel::JSONDocument pending_;
    PersistentConfiguration persistent_;
};
