/*
 * Runs one instance of the program for the whole test process and gives the account tests their
 * means to drive and observe it. A global test environment prepares a temporary folder, starts the
 * program on ports of its own and stops it after the last test. Tests act on it through web
 * commands, framed messages on the app port or the configuration directly, and see the effects in
 * answers, broadcasts, the journal and sys.config. The program is shared, so account changes carry
 * over from test to test; only the store catalogue is reset before each one.
 */
#include "AccountFixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Drovane/Root.h"
#include "core/ApplicationContext.h"

namespace AccountTest {

namespace {

// Set while the environment is registered, before main runs. GoogleTest owns the object and
// deletes it, so this pointer must not.
RunningProgram* current = nullptr;
::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(current = new RunningProgram());

// The store as every test finds it: one account, one product, no errors.
nlohmann::json defaultCatalogue() {
    // The extra pair of braces around the account and the product makes each list an array of one
    // object; without it the value would be the object itself.
    return {{"storeUrl", "https://store.test"},
            {"accounts", {{{"user", STORE_USER}, {"password", STORE_PASSWORD}, {"token", STORE_TOKEN}}}},
            {"products", {{{"code", "P1"}, {"name", "Coast"}, {"type", "chart"},
                           {"delivery", "download"}, {"status", "ready"},
                           {"version", "1"}, {"path", "P1"}}}}};
}

// A test that changes the store's catalogue changes it for itself only: each test starts
// with the default one, whatever ran before it in this program.
class CatalogueReset : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        // Without a started program there may be no folder to write to, so the reset is skipped.
        if (current != nullptr && current->started()) current->writeCatalogue(defaultCatalogue());
    }
};
// The constant exists for its initialiser: it appends the listener before main, and the listener
// list then owns it.
const bool resetRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new CatalogueReset);
    return true;
}();

}  // namespace

RunningProgram& RunningProgram::instance() { return *current; }

void RunningProgram::writeCatalogue(const nlohmann::json& catalogue) const {
    data_->write("store/catalogue.json", catalogue.dump());
}

// The order matters: the environment variables, the store folder with its catalogue and the stored
// ports must be in place before the program starts. A failed ASSERT leaves this method at once, so
// the later steps can rely on the earlier ones.
void RunningProgram::SetUp() {
    data_ = std::make_unique<ServerTest::TempDir>();
    ::setenv("PROGRAMDATA", data_->path().c_str(), 1);
    ::setenv("DROVANE_JOURNAL", (data_->path() + "/journal.jsonl").c_str(), 1);
    ::setenv("DROVANE_PLUGIN_PATH", (data_->path() + "/no-plugin.so").c_str(), 1);
    ::setenv("DROVANE_STORE_DIR", (data_->path() + "/store").c_str(), 1);
    std::filesystem::create_directories(data_->path() + "/store");
    writeCatalogue(defaultCatalogue());
    ServerTest::storeFreePorts(data_->path(), dataFolder());
    program_.start();
    const ServerTest::StoredPorts ports = ServerTest::waitForOwnPorts();
    ASSERT_NE(ports.web, 0) << "the program did not start its web server";
    webPort_ = ports.web;
    appPort_ = ports.app;
    // Ready means that both servers respond: the web server answers a command with a body and the
    // app port accepts a connection. Either may come up first, so both are tried again for up to a
    // minute.
    ASSERT_TRUE(ServerTest::waitFor([&] {
        const std::string answer = command("/dvcmd/kordooperationprogress?operationCode=ping");
        ServerTest::Client probe(appPort_, 2000);
        return !answer.empty() && probe.connected();
    }, 60000));
    // Start-up settings applied and answered before any test changes the account.
    ASSERT_FALSE(waitForJournal("Resume", 1).is_null());
    configuration().setValue("Settings", "store_url", "https://s.test/");
    configuration().setValue("Settings", "web_view_type", "V");
}

// The folder goes last, since the program keeps its data and journal in it while running.
void RunningProgram::TearDown() {
    program_.stop();
    Drovane::Root::shutdown();
    data_.reset();
}

Configuration& configuration() { return ApplicationContext::getInstance().getConfiguration(); }

PersistentConfiguration& account() { return configuration().getPersistentConfiguration(); }

// Writes straight into the stored configuration, with no message to the program and no sign-in at
// the store.
void setAccount(const std::string& user, const std::string& password, const std::string& token,
                const std::string& status) {
    PersistentConfiguration& stored = account();
    stored.setUser(user);
    stored.setPassword(password);
    stored.setToken(token);
    stored.setStatus(status);
}

void signInStoreAccount() {
    App app;
    ASSERT_TRUE(app.send({{"mid", "add_dev"}, {"username", STORE_USER}, {"password", STORE_PASSWORD}}));
    // The broadcast follows the stored account: once it is here, no later client gets it.
    ASSERT_EQ(app.waitFor("param_rsp", "accountconfigured")["value"], "true");
    ASSERT_EQ(account().getToken(), STORE_TOKEN);
}

void setDefaultAccount() { account().resetAccount(); }

// Returns the body only, which starts four characters after the blank line is found. A response
// without a complete header gives an empty string, the same as an empty body.
std::string command(const std::string& target) {
    const unsigned short port = RunningProgram::instance().webPort();
    const std::string response = ServerTest::get(port, target, ServerTest::ownPage(port));
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// A missing or unparsable answer gives a marker text, so a failed comparison shows what went
// wrong.
std::string redirectTo(const std::string& target) {
    const nlohmann::json answer = nlohmann::json::parse(command(target), nullptr, false);
    if (!answer.is_object() || !answer.contains("url")) return "<no redirect answer>";
    return answer["url"].get<std::string>();
}

// The whole file is read again at each call. A line that does not parse, such as one still being
// written, is skipped and can be picked up by a later call.
std::vector<nlohmann::json> journal(const std::string& tag) {
    std::vector<nlohmann::json> entries;
    std::ifstream in(RunningProgram::instance().folder() + "/journal.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        if (!entry.is_discarded() && entry.value("tag", "") == tag) entries.push_back(entry);
    }
    return entries;
}

// The count is the number of entries to get past: with 1, the wait ends once there are two. The
// newest entry is returned, or null if the time runs out.
nlohmann::json waitForJournal(const std::string& tag, size_t count, int timeoutMs) {
    nlohmann::json last;
    ServerTest::waitFor([&] {
        std::vector<nlohmann::json> entries = journal(tag);
        if (entries.size() < count + 1) return false;
        last = entries.back();
        return true;
    }, timeoutMs);
    return last;
}

App::App() : client_(RunningProgram::instance().appPort()) {
    // The greeting ends with the account state.
    waitFor("param_rsp", "accountconfigured");
}

bool App::send(const nlohmann::json& message) { return client_.sendFrame(1, message.dump()); }

// Null means that no frame could be read. Text that is not JSON becomes a string instead, so
// waitFor passes over it and does not take it for the end.
nlohmann::json App::next(int* kind) {
    int32_t frameKind = 0;
    std::string text;
    if (!client_.readFrame(frameKind, text)) return nlohmann::json();
    if (kind) *kind = frameKind;
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    return message.is_discarded() ? nlohmann::json("<not JSON>") : message;
}

// Messages that do not match are dropped, so waits must follow the order in which messages arrive.
// An empty name matches any, and the kind is set only on a match.
nlohmann::json App::waitFor(const std::string& mid, const std::string& name, int* kind) {
    for (;;) {
        int frameKind = 0;
        nlohmann::json message = next(&frameKind);
        if (message.is_null()) return message;
        if (!message.is_object() || message.value("mid", "") != mid) continue;
        if (!name.empty() && message.value("name", "") != name) continue;
        if (kind) *kind = frameKind;
        return message;
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A missing or broken file gives a discarded value, not an exception.
nlohmann::json sysConfig() {
    return nlohmann::json::parse(
        readFile(RunningProgram::instance().dataFolder() + "/sys.config"), nullptr, false);
}

}  // namespace AccountTest
