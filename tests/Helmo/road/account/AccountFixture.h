// The running main program for the account and store tests: Root with the real web
// server and application server on loopback ports and the core library stand-in with a
// small store catalogue of its own, started once per test process in a temporary data
// folder. Browser commands go over HTTP as the program's own pages send them; client
// applications are real TCP clients speaking the application server's framing.
#pragma once
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RunningRoot.h"
#include "ServerTestSupport.h"

class PersistentConfiguration;
class Configuration;

namespace AccountTest {

// The store's one account.
inline constexpr const char* STORE_USER = "demo@example.org";
inline constexpr const char* STORE_PASSWORD = "demo pass+1";
inline constexpr const char* STORE_TOKEN = "T-demo-77";

class RunningProgram : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

    static RunningProgram& instance();
    unsigned short webPort() const { return webPort_; }
    unsigned short appPort() const { return appPort_; }
    const std::string& folder() const { return data_->path(); }
    bool started() const { return data_ != nullptr; }
    std::string dataFolder() const { return data_->path() + "/Vexa/Stavolo"; }
    // Rewrites the store catalogue (read again for every request).
    void writeCatalogue(const nlohmann::json& catalogue) const;

private:
    std::unique_ptr<ServerTest::TempDir> data_;
    ServerTest::RootThread program_;
    unsigned short webPort_ = 0;
    unsigned short appPort_ = 0;
};

Configuration& configuration();
PersistentConfiguration& account();
// Sets the stored account directly (password stored encrypted as always).
void setAccount(const std::string& user, const std::string& password, const std::string& token,
                const std::string& status);
// The store's account applied through a client application ("add_dev"), so the store
// answers its token to later registration refreshes.
void signInStoreAccount();
// The stored account of the default user, "notregistered".
void setDefaultAccount();

// The answer body of a browser command (GET, from the program's own page).
std::string command(const std::string& target);
// The "url" of a redirect command's answer document.
std::string redirectTo(const std::string& target);

// Journal entries of one request tag, in submission order.
std::vector<nlohmann::json> journal(const std::string& tag);
// Waits until the journal holds more than count entries of tag; the last one, or null.
nlohmann::json waitForJournal(const std::string& tag, size_t count, int timeoutMs = 20000);

// A client application connected to the application server.
class App {
public:
    // Connects and reads the greeting.
    App();
    bool send(const nlohmann::json& message);
    // The next message whose "mid" is mid (and, when given, whose "name" is name), skipping
    // others; kind receives its kind. Null on time-out or close.
    nlohmann::json waitFor(const std::string& mid, const std::string& name = std::string(),
                           int* kind = nullptr);
    // The next message of any kind.
    nlohmann::json next(int* kind = nullptr);

private:
    ServerTest::Client client_;
};

// The whole text of a file ("" when absent).
std::string readFile(const std::string& path);
// sys.config as JSON.
nlohmann::json sysConfig();

}  // namespace AccountTest
