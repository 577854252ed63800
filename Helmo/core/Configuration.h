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
#include "core/PersistentConfiguration.h"
#include "platform/Mutex_T.h"
#include "platform/ScopedLock.h"

class HelmoSystemInfo;

class Configuration : public Ruvel::JSONDocument {
public:
    Configuration();
    ~Configuration() override;

    // Not owned; stored into the persistent configuration as well.
    void setSystemInfo(HelmoSystemInfo* info);
    HelmoSystemInfo* getSystemInfo() const;

    // Loads or creates both files. Save failures and unexpected errors throw.
    void build();
    // Saves the persistent document (when its path is set), then the main document.
    void save();
    std::string getPath() const;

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
    std::string getValue(const std::string& section, const std::string& key) const;
    void setValue(const std::string& section, const std::string& key, const std::string& value);

    // Pending "Settings" keys ("user_name", "password", "base_chart_path"); memory only.
    void setPendingSetting(const std::string& key, const std::string& value);
    std::string getPendingSetting(const std::string& key) const;

    PersistentConfiguration& getPersistentConfiguration() { return persistent_; }
    const PersistentConfiguration& getPersistentConfiguration() const { return persistent_; }

    // The document's lock, for callers that need several steps at once (re-entrant).
    Mutex_T<>& getMutex() const { return mutex_; }

    // JSONDocument operations, under the lock.
    void load(const std::string& path) override;
    void save(const std::string& path, unsigned mode = 0644) const override;
    std::string serialize() const override;
    void parse(size_t length, const char* text) override;
    using Ruvel::JSONDocument::parse;

private:
    bool urlsMissing() const;

    std::string path_;
    Ruvel::JSONDocument pending_;
    HelmoSystemInfo* systemInfo_ = nullptr;
    mutable Mutex_T<> mutex_;
    PersistentConfiguration persistent_;
};
