// The two configuration files on real disk: defaults, repairs, locking rules, migration.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "Ruvel/JSONDocument.h"
#include "TempDataFolder.h"
#include "core/Configuration.h"
#include "core/HelmoSystemInfoWin.h"
#include "core/UnreadableConfiguration.h"

namespace {

// Exercises Configuration and its PersistentConfiguration against real files in a temporary
// folder, new for each test. A typical test writes raw text to helmol.config or sys.config, builds
// a Configuration over it, acts through getters and setters, then parses the files again to
// compare disk with memory. The split matters throughout: setters change memory, while save, or a
// migration, brings the change to disk.
class ConfigurationFiles : public ::testing::Test {
protected:
    std::string mainPath() const { return folder_.data() + "/helmol.config"; }
    std::string sysPath() const { return folder_.data() + "/sys.config"; }

    // Builds a fresh Configuration over the folder, as a start does.
    std::unique_ptr<Configuration> build() {
        auto configuration = std::make_unique<Configuration>();
        // Set before build because the default URLs come from the system info. It is passed by
        // pointer; info_ belongs to the fixture and so outlives the configuration a test holds.
        configuration->setSystemInfo(&info_);
        configuration->build();
        return configuration;
    }

    // Parses the file afresh, independent of any Configuration, so it shows what was really
    // written and not what is held in memory.
    static Ruvel::Json json(const std::string& path) {
        Ruvel::JSONDocument document;
        document.load(path);
        return document.json();
    }

    TempDataFolder folder_;
    HelmoSystemInfoWin info_;
};

TEST_F(ConfigurationFiles, FirstStartWritesBothFilesWithDefaults) {
    auto configuration = build();
    Ruvel::Json main = json(mainPath());
    std::vector<std::string> sections;
    for (auto& item : main.items()) sections.push_back(item.key());
    // Comparing vectors fixes the order of the sections as well as their names; it is not
    // alphabetical, so the JSON type has to keep insertion order.
    EXPECT_EQ(sections, (std::vector<std::string>{"ApplServer", "WebServer", "Settings", "Strings"}));
    EXPECT_EQ(main["ApplServer"]["listening_port"], "30800");
    EXPECT_EQ(main["ApplServer"]["range"], "10");
    EXPECT_EQ(main["WebServer"]["document_root"], folder_.data() + "/www");
    EXPECT_EQ(main["Settings"]["web_view_type"], "quelvoViewer");
    EXPECT_EQ(main["Settings"]["store_url"], info_.getStoreUrl());
    EXPECT_EQ(main["Settings"]["web_service_url"], info_.getWebServiceUrl());
    EXPECT_EQ(main["Settings"]["weather_auth_url"], info_.getWeatherAuthUrl());
    EXPECT_EQ(main["Strings"].size(), 17u);
    EXPECT_EQ(main["Strings"].begin().key(), "auto_updating");
    EXPECT_EQ(main["Strings"]["no left space"], "No enough space left on the disk.");
    EXPECT_EQ(main["Strings"]["auth_error_inactive_account"],
              main["Strings"]["auth_error_notactive_account"]);

    Ruvel::Json sys = json(sysPath());
    EXPECT_EQ(sys["Account"]["user"], "");
    EXPECT_EQ(sys["Account"]["token"], "");
    EXPECT_EQ(sys["Account"]["status"], "notregistered");
    // Just the type is checked, as the content is not fixed by this test.
    EXPECT_TRUE(sys["Account"]["secret"].is_string());
    EXPECT_EQ(sys["Application"]["base_chart_path"], folder_.data());
    EXPECT_EQ(sys["Updater"]["time"], "60000");

    struct stat st {};
    ASSERT_EQ(::stat(sysPath().c_str(), &st), 0);
    // The mask drops the file type bits; 0600 leaves the account data readable and writable by the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigurationFiles, BrokenFilesAreKeptAsideAndReplacedByDefaults) {
    // Three of these fail to parse: the bare word, the empty file and the trailing comma. The
    // array and the string are valid JSON but no object, and must be treated the same way.
    const char* const broken[] = {"{not json", "[1, 2, 3]", "\"text\"", "", "{\"a\":\"1\",}"};
    for (const char* text : broken) {
        TempDataFolder::write(mainPath(), text);
        TempDataFolder::write(sysPath(), text);
        // Clears the copies of the previous round, so the comparison below can succeed only with a
        // copy made in this one.
        std::filesystem::remove(mainPath() + ".bad");
        std::filesystem::remove(sysPath() + ".bad");
        auto configuration = build();
        EXPECT_EQ(json(mainPath())["ApplServer"]["listening_port"], "30800") << text;
        EXPECT_EQ(json(sysPath())["Account"]["status"], "notregistered") << text;
        EXPECT_EQ(TempDataFolder::read(mainPath() + ".bad"), text);
        EXPECT_EQ(TempDataFolder::read(sysPath() + ".bad"), text);
    }
}

// Where an unreadable file breaks, never what it holds: a password with a raw line break
// is what the parser last read when it stopped there.
TEST_F(ConfigurationFiles, UnreadableFilesSayWhereTheyBreakNeverWhatTheyHold) {
    const std::string path = folder_.data() + "/install.config";
    struct Case {
        const char* text;
        std::string reason;  // "" for a usable file
    };
    const Case cases[] = {
        {"{\"a\": \"1\",\n \"b\": \"2\",}",
         "Cannot parse file " + path + ": parse error at line 2, column 11: syntax error while parsing "
                                       "object key - unexpected '}'; expected string literal"},
        {"{\"user\": \"u\",\n\"password\": \"secret\nword\"}",
         "Cannot parse file " + path + ": parse error at line 3, column 0: syntax error while parsing "
                                       "value - invalid string: control character U+000A (LF) must be "
                                       "escaped to \\u000A or \\n"},
        {"[1, 2]", "Cannot use file " + path + ": it holds no JSON object"},
        {"{\"a\": \"1\"}", ""},
    };
    for (const Case& c : cases) {
        TempDataFolder::write(path, c.text);
        EXPECT_EQ(whyUnreadable(path), c.reason) << c.text;
    }
    std::filesystem::remove(path);
    // A missing file gives the same empty reason as a usable one, so a first start is not reported
    // as a broken file.
    EXPECT_EQ(whyUnreadable(path), "");
}

TEST_F(ConfigurationFiles, SectionsOfTheWrongTypeDoNotBreakWrites) {
    // The file as a whole is an object, so it is usable; it is the sections inside that are a
    // string and an array where objects are expected.
    TempDataFolder::write(sysPath(), R"({"Account":"x","WebServer":[1]})");
    auto configuration = build();
    PersistentConfiguration& persistent = configuration->getPersistentConfiguration();
    EXPECT_EQ(persistent.getWebPort(), 0);
    persistent.setUser("someone");
    EXPECT_EQ(persistent.getUser(), "someone");
    configuration->save();
    // The zero comes from getWebPort above, which stored its fallback; the save then shows that
    // the array gave way to an object.
    EXPECT_EQ(json(sysPath())["WebServer"]["port"], "0");
}

TEST_F(ConfigurationFiles, ValidFilesAreUsedAsTheyAre) {
    // Valid but sparse: one section in the main file and one key in the other. Defaults are for
    // files that are absent or unusable and are not merged into these.
    TempDataFolder::write(mainPath(), R"({"ApplServer":{"listening_port":"41000","range":"3"}})");
    TempDataFolder::write(sysPath(), R"({"Account":{"user":"me"}})");
    auto configuration = build();
    EXPECT_EQ(configuration->getValue("ApplServer", "listening_port"), "41000");
    Ruvel::Json main = json(mainPath());
    EXPECT_FALSE(main.contains("Settings"));  // no store_url added
    EXPECT_EQ(configuration->getPersistentConfiguration().getUser(), "me");
    EXPECT_FALSE(std::filesystem::exists(sysPath() + ".bad"));
    // A file written by hand with a wider mode is narrowed by the next save.
    ::chmod(sysPath().c_str(), 0644);
    configuration->save();
    struct stat st {};
    ASSERT_EQ(::stat(sysPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigurationFiles, ReadsAddNothingExceptTheNamedGetters) {
    TempDataFolder::write(sysPath(), R"({"Account":{"user":"me"}})");
    auto configuration = build();
    // A snapshot of the whole text, so a lookup that inserted an empty entry for a missing key
    // would show up as a difference.
    const std::string mainBefore = configuration->serialize();
    EXPECT_EQ(configuration->getString("comm_error"),
              "Not able to connect to Vexa Servers. Be sure your WiFi or Ethernet connection was "
              "established and try again.");
    // An unknown id comes back as its own text, so a caller always has something to display.
    EXPECT_EQ(configuration->getString("no_such_id"), "no_such_id");
    EXPECT_EQ(configuration->getDocumentRoot(), folder_.data() + "/www");
    EXPECT_EQ(configuration->serialize(), mainBefore);

    PersistentConfiguration& persistent = configuration->getPersistentConfiguration();
    const std::string sysBefore = persistent.serialize();
    EXPECT_EQ(persistent.getToken(), "");
    // Empty, not "notregistered": that default is written with a new file, and this file existed
    // without a status.
    EXPECT_EQ(persistent.getStatus(), "");
    EXPECT_EQ(persistent.getDeviceId(), "");
    EXPECT_FALSE(persistent.isAccountConfigured());
    EXPECT_EQ(persistent.serialize(), sysBefore);

    // The port and period getters store their fallback first.
    EXPECT_EQ(persistent.getWebPort(), 0);
    EXPECT_EQ(persistent.getAppPort(), 0);
    EXPECT_EQ(persistent.getUpdaterPeriod(), 60000);
    Ruvel::Json sys = Ruvel::Json::parse(persistent.serialize());
    // Numbers are stored as JSON strings, hence "0" here against 0 from the getter.
    EXPECT_EQ(sys["WebServer"]["port"], "0");
    EXPECT_EQ(sys["Application"]["port"], "0");
    EXPECT_EQ(sys["Updater"]["time"], "60000");
}

TEST_F(ConfigurationFiles, AccountRules) {
    auto configuration = build();
    PersistentConfiguration& persistent = configuration->getPersistentConfiguration();
    persistent.setPassword("pässwörd plume");
    configuration->save();
    // The search is for the plain ASCII word, since the accented letters could be written as
    // escapes and would then hide a readable password from the search.
    EXPECT_EQ(TempDataFolder::read(sysPath()).find("plume"), std::string::npos);
    EXPECT_EQ(persistent.getPassword(), "pässwörd plume");

    persistent.setToken("tok");
    persistent.setStatus("registered");
    EXPECT_TRUE(persistent.isAccountConfigured());
    // The token is still "tok", so the status alone ends the configured state.
    persistent.setStatus("preregistered");
    EXPECT_TRUE(persistent.isAccountPreRegistered());
    EXPECT_FALSE(persistent.isAccountConfigured());
}

TEST_F(ConfigurationFiles, PendingSettingsMoveOnceIntoSysConfig) {
    auto configuration = build();
    const std::string mainBefore = TempDataFolder::read(mainPath());
    configuration->setPendingSetting("user_name", "captain@example.org");
    configuration->setPendingSetting("password", "secret-words");
    configuration->setPendingSetting("base_chart_path", "/charts");
    // No save follows: the migration itself must write sys.config, which is read from disk next.
    configuration->migrateLegacySettings();

    Ruvel::Json sys = json(sysPath());
    EXPECT_EQ(sys["Account"]["user"], "captain@example.org");
    EXPECT_EQ(sys["Application"]["base_chart_path"], "/charts");
    EXPECT_EQ(sys["Account"]["token"], "");
    EXPECT_EQ(TempDataFolder::read(sysPath()).find("secret-words"), std::string::npos);
    EXPECT_EQ(configuration->getPersistentConfiguration().getPassword(), "secret-words");
    // Pending settings stay out of the main file, in which a password would otherwise be left
    // readable.
    EXPECT_EQ(TempDataFolder::read(mainPath()), mainBefore);

    // Moved once: a later migration leaves a newer user alone.
    configuration->getPersistentConfiguration().setUser("later@example.org");
    configuration->migrateLegacySettings();
    EXPECT_EQ(configuration->getPersistentConfiguration().getUser(), "later@example.org");
    // The migration consumes the pending values, which is why the second call had nothing to put
    // over the newer user.
    EXPECT_EQ(configuration->getPendingSetting("user_name"), "");
}

TEST_F(ConfigurationFiles, PendingChartPathAloneKeepsTheStoredAccount) {
    auto configuration = build();
    PersistentConfiguration& persistent = configuration->getPersistentConfiguration();
    persistent.setUser("captain@example.org");
    persistent.setPassword("secret-words");
    // With no pending user or password, the migration must skip those two and not store their
    // empty values over the account.
    configuration->setPendingSetting("base_chart_path", "/charts");
    configuration->migrateLegacySettings();

    EXPECT_EQ(persistent.getUser(), "captain@example.org");
    EXPECT_EQ(persistent.getPassword(), "secret-words");
    EXPECT_EQ(json(sysPath())["Application"]["base_chart_path"], "/charts");
}

TEST_F(ConfigurationFiles, ConcurrentReadersAndWritersWhileSaving) {
    auto configuration = build();
    PersistentConfiguration& persistent = configuration->getPersistentConfiguration();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // One role per thread: 0 saves, 1 writes the port, 2 reads texts, 3 writes the
                // store URL. Each value has a single writer, so its final state is known whatever
                // the interleaving.
                if (t == 0) configuration->save();
                else if (t == 1) persistent.setWebPort(30000 + i);
                else if (t == 2) EXPECT_FALSE(configuration->getString("success").empty());
                else configuration->setValue("Settings", "store_url", "https://x/" + std::to_string(i));
                // This getter can store a fallback, so all four threads may write here; that must
                // not replace a port thread 1 has already set.
                persistent.getWebPort();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // The saving thread may finish before the writers do, so this save after the joins is the one
    // sure to hold the last values: 30000 + 199 = 30199, and the URL ending in 199.
    configuration->save();
    EXPECT_EQ(json(sysPath())["WebServer"]["port"], "30199");
    EXPECT_EQ(json(mainPath())["Settings"]["store_url"], "https://x/199");
}

}  // namespace
