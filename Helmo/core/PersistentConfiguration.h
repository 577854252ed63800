// The document "sys.config" in the data folder: the store account (user, encrypted
// password, token, registration status), the base chart folder, the two local ports of
// the last start, the updater period and the programmer's device id. Embedded in
// Configuration; used from the start thread, the core library's delivery thread and the
// servers' threads, so every read, write, load and save takes the document's one
// re-entrant lock. Reads never add members, except the port and period getters, which
// store their fallback first. The file is written atomically with mode 0600.
#pragma once
#include <string>

#include "Drovane/CryptUtil.h"
#include "core/ConfigurationFile.h"

class PersistentConfiguration : public ConfigurationFile {
public:
    PersistentConfiguration();
    ~PersistentConfiguration() override;

    // Loads "sys.config" from the data folder. A missing file is replaced by the defaults;
    // an unreadable one is first kept as "sys.config.bad". Save failures throw.
    void load();
    using ConfigurationFile::load;

    void resetDefaults();
    void resetAccount();

    std::string getDefaultUser() const;
    std::string getDefaultPassword() const;
    std::string getUser() const;
    void setUser(const std::string& user);
    std::string getPassword() const;
    void setPassword(const std::string& plainText);
    std::string getToken() const;
    void setToken(const std::string& token);
    std::string getStatus() const;
    void setStatus(const std::string& status);
    bool isAccountPreRegistered() const;
    bool isAccountConfigured() const;
    std::string getBaseChartPath() const;
    void setBaseChartPath(const std::string& path);
    int getWebPort();
    void setWebPort(int port);
    int getAppPort();
    void setAppPort(int port);
    int getUpdaterPeriod();
    void setUpdaterPeriod(const std::string& period);
    std::string getDeviceId() const;
    void setDeviceId(const std::string& deviceId);

    // Saved with the file's own mode unless told otherwise.
    void save(const std::string& path, unsigned mode = 0600) const override {
        ConfigurationFile::save(path, mode);
    }

private:
    // Reads a numeric member, storing fallback first when the stored text is empty.
    int readNumber(const char* section, const char* key, const std::string& fallback);

    Drovane::CryptUtil crypt_;  // stateless; kept as the document's cipher
};
