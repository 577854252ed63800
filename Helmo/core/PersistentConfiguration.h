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
#include "Ruvel/JSONDocument.h"
#include "platform/Mutex_T.h"
#include "platform/ScopedLock.h"

class HelmoSystemInfo;

class PersistentConfiguration : public Ruvel::JSONDocument {
public:
    PersistentConfiguration();
    ~PersistentConfiguration() override;

    // Not owned; set together with the one of Configuration.
    void setSystemInfo(HelmoSystemInfo* info);
    HelmoSystemInfo* getSystemInfo() const;

    // Loads "sys.config" from the data folder. A missing file is replaced by the defaults;
    // an unreadable one is first kept as "sys.config.bad". Save failures throw.
    void load();
    // Saves to the path that load set; nothing while that path is empty.
    void saveFile() const;
    std::string getPath() const;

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

    // The document's lock, for callers that need several steps at once (re-entrant).
    Mutex_T<>& getMutex() const { return mutex_; }

    // JSONDocument operations, under the lock.
    void load(const std::string& path) override;
    void save(const std::string& path, unsigned mode = 0600) const override;
    std::string serialize() const override;
    void parse(size_t length, const char* text) override;
    using Ruvel::JSONDocument::parse;

private:
    std::string read(const char* section, const char* key) const;
    void write(const char* section, const char* key, const std::string& value);
    // Reads a numeric member, storing fallback first when the stored text is empty.
    int readNumber(const char* section, const char* key, const std::string& fallback);

    HelmoSystemInfo* systemInfo_ = nullptr;
    std::string path_;
    Drovane::CryptUtil crypt_;  // stateless; kept as the document's cipher
    mutable Mutex_T<> mutex_;
};
