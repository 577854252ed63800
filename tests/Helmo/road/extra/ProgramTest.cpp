// The running main program (Root with the real web and application servers and the core
// library stand-in): labels, developer switches and the settings page over HTTP as the
// program's own pages send them, the update check at start and the off-line worker.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "Drovane/DrovaneContext.h"
#include "ExtraSupport.h"
#include "RunningRoot.h"
#include "ServerTestSupport.h"
#include "core/ApplicationContext.h"

using namespace ServerTest;
namespace fs = std::filesystem;

namespace {

const char PAGE[] = "<html><body>settings</body></html>";

// The body starts four bytes after the first blank line is found: in "HTTP/1.1 200 OK\r\n\r\nhi"
// the match is at 15 and the body at 19. A response without a complete header gives an empty
// string, which SetUp takes as not ready yet.
std::string bodyOf(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// Starts the program once for all the tests in this file. They share its settings and its journal,
// so what one test stores is still there for the next.
class RunningHelmo : public ::testing::Environment {
public:
    void SetUp() override {
        const std::string data = ExtraTest::dataFolder();
        const std::string www = data + "/Vexa/Stavolo/www";
        fs::create_directories(www + "/i18n");
        for (const char* name : {"en_EN", "it"})
            fs::copy_file(ExtraTest::bundleFolder() + "/" + name + ".res",
                          www + "/i18n/" + name + ".res");
        fs::copy_file(ExtraTest::bundleFolder() + "/evil.res", www + "/evil.res");
        std::ofstream(www + "/settings.html") << PAGE;
        fs::create_directories(data + "/card");
        // One line for each root: a number, a tab and the path. The variable naming this table
        // must be set before the program starts.
        std::ofstream(data + "/drives") << "3\t/\n2\t" << data << "/card\n";
        ::setenv("VEXA_DRIVE_TABLE", (data + "/drives").c_str(), 1);
        // The second argument is the base folder for charts: readsettings gives it back as
        // chartPath, and the core library is given its CHARTS subfolder.
        storeFreePorts(data, data + "/base");
        program_.start();
        const StoredPorts ports = waitForOwnPorts();
        // A fatal failure in an environment's SetUp keeps GoogleTest from running the tests, so
        // none of them meets port 0.
        ASSERT_NE(ports.web, 0) << "the program did not start its web server";
        port_ = ports.web;
        appPort_ = ports.app;
        // A stored port does not yet mean that commands are answered, so a harmless one is
        // repeated until it gives a body, for at most 60 seconds.
        ASSERT_TRUE(waitFor([&] {
            return !bodyOf(get(port_, "/dvcmd/devconfig", ownPage(port_))).empty();
        }, 60000));
    }
    void TearDown() override {
        // The stop must come before the joins: a request whose core answer never comes would
        // otherwise keep its join waiting for ever. The threads must be joined, since destroying a
        // joinable std::thread ends the process.
        program_.stop();  // ending Root wakes the requests still waiting for a core answer
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::thread& request : waiting_) request.join();
        waiting_.clear();
    }

    // A command whose answer comes from the core library: sent on a thread of its own and
    // left waiting (the program's stop ends it).
    void sendAndLeave(const std::string& target) {
        std::lock_guard<std::mutex> lock(mutex_);
        const unsigned short port = port_;
        // Port and target are captured by value, because the thread outlives this call and with it
        // the caller's string.
        waiting_.emplace_back([port, target] { get(port, target, ownPage(port)); });
    }

    // Static, so that free helpers such as command() can use them without the environment object.
    // Both are 0 until SetUp has run.
    static unsigned short port_;
    static unsigned short appPort_;

private:
    RootThread program_;
    std::mutex mutex_;
    std::vector<std::thread> waiting_;
};

unsigned short RunningHelmo::port_ = 0;
unsigned short RunningHelmo::appPort_ = 0;

// Must stand above the next definition. GoogleTest sets environments up in the order they were
// added and tears them down in reverse, so the data folder exists before the program starts, and
// the program has stopped before the core library is shut down and the folder deleted.
const bool registered = ExtraTest::ensureEnvironment();
RunningHelmo* const program =
    static_cast<RunningHelmo*>(::testing::AddGlobalTestEnvironment(new RunningHelmo()));

std::string command(const std::string& target) {
    return get(RunningHelmo::port_, target, ownPage(RunningHelmo::port_));
}
std::string answer(const std::string& target) { return bodyOf(command(target)); }
// A body that is not JSON gives a discarded value instead of an exception from the parser.
nlohmann::json answerJson(const std::string& target) {
    return nlohmann::json::parse(answer(target), nullptr, false);
}

// The program runs inside the test process, so the tests can read and change its stored
// configuration directly.
PersistentConfiguration& persistent() {
    return ApplicationContext::getInstance().getConfiguration().getPersistentConfiguration();
}

// The settings the core library holds now satisfy check.
template <class Check>
bool waitForCoreSettings(Check check) {
    // Polled, because sendAndLeave returns before the command has taken effect. The Access object
    // lives until check has returned, so the settings are read while it is held.
    return waitFor([&] {
        Drovane::DrovaneContext& context = Drovane::DrovaneContext::instance();
        Drovane::DrovaneContext::Access access(context);
        return check(context.getSettings());
    });
}

TEST(HelmoProgram, LabelsInTheAskedLanguage) {
    EXPECT_EQ(answer("/dvcmd/labels?lang=it"),
              "{\"productStatusIcon\":{},\"displayText\":{\"hello\":\"Ciao \xc3\xa8\"}}");
    const std::string english =
        "{\"productStatusIcon\":{\"ok\":{\"icon\":\"ok.png\"}},"
        "\"displayText\":{\"_icon\":\"plain\",\"hello\":\"Hello\",\"title\":\"Charts\"}}";
    EXPECT_EQ(answer("/dvcmd/labels?lang=en_EN"), english);
    EXPECT_EQ(answer("/dvcmd/labels"), english);
    // %2F is decoded to a slash, so the language asked for is "../../evil". That is not a locale
    // id, and the English labels are given.
    EXPECT_EQ(answer("/dvcmd/labels?lang=..%2F..%2Fevil"), english);
    LogCapture log;
    // With a callback the document comes wrapped as a script call, with a comma before the closing
    // bracket. zz_ZZ has the shape of a locale id but no bundle, so the fall-back is logged.
    EXPECT_EQ(answer("/dvcmd/labels?lang=zz_ZZ&callback=cb"), "cb([" + english + ",])");
    EXPECT_TRUE(log.contains("Requested locale zz_ZZ, but not found. Trying with locale en_EN."));
}

TEST(HelmoProgram, DeveloperSwitchesWhateverTheQuery) {
    const std::string plain = answer("/dvcmd/devconfig");
    EXPECT_EQ(answer("/dvcmd/devconfig?x=1"), plain);
    // ordered_json keeps the members in the order of the text. The plain json type would sort them
    // and hide a change of order.
    nlohmann::ordered_json document = nlohmann::ordered_json::parse(plain);
    std::vector<std::string> keys;
    for (auto& member : document.items()) keys.push_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"log_level", "dev_log_enabled", "updater", "environment"}));
    EXPECT_TRUE(document["updater"] == "enabled" || document["updater"] == "disabled");
}

TEST(HelmoProgram, ReadSettingsNeverShowsThePassword) {
    // Expects that no account has been stored yet, so this test must run before those that set a
    // user name.
    nlohmann::json fresh = answerJson("/dvcmd/readsettings");
    EXPECT_EQ(fresh["username"], "");
    EXPECT_EQ(fresh["password"], "");
    EXPECT_EQ(fresh["chartPath"], ExtraTest::dataFolder() + "/base");
    EXPECT_EQ(fresh["version"], "2.27.0.26");
    EXPECT_FALSE(fresh.value("devtype", "").empty());
    const std::string user = persistent().getUser();
    persistent().setUser("u@x.org");
    persistent().setPassword("secret-pw");
    const std::string text = answer("/dvcmd/readsettings");
    EXPECT_EQ(text.find("secret-pw"), std::string::npos);
    nlohmann::json stored = nlohmann::json::parse(text);
    EXPECT_EQ(stored["username"], "u@x.org");
    // The mask is seven characters whatever the length of the password: the one stored here has
    // nine. The page sends the same mask back for a field the user did not touch.
    EXPECT_EQ(stored["password"], "#######");
    persistent().setUser(user);
}

TEST(HelmoProgram, ApplySettingsKeepsTheStoredAccountForUntouchedFields) {
    persistent().setUser("stored@x.org");
    persistent().setPassword("stored-pw");
    const std::string charts = ExtraTest::dataFolder() + "/base/CHARTS";
    // The user name "undefined" and the password of seven hash signs (%23 each) stand for
    // untouched fields, so the stored account must reach the core library in their place.
    program->sendAndLeave(
        "/dvcmd/applysettings?username=undefined&password=%23%23%23%23%23%23%23&is_kordo=true&lang=de");
    EXPECT_TRUE(waitForCoreSettings([&](const Drovane::DrovaneSettings& settings) {
        return settings.getUsername() == "stored@x.org" && settings.getPassword() == "stored-pw" &&
               settings.getChartFolder() == charts;
    }));
    EXPECT_EQ(ApplicationContext::getInstance().getLanguage(), "de");

    // A language that is not a locale id never reaches the pages; is_kordo must be "true".
    program->sendAndLeave("/dvcmd/applysettings?username=n@x.org&password=pw2&is_kordo=true"
                          "&lang=de%22%3Balert(1)%2F%2F");
    EXPECT_TRUE(waitForCoreSettings([&](const Drovane::DrovaneSettings& settings) {
        return settings.getUsername() == "n@x.org" && settings.getPassword() == "pw2";
    }));
    program->sendAndLeave("/dvcmd/applysettings?username=m@x.org&password=pw3&is_kordo=TRUE&lang=fr");
    EXPECT_TRUE(waitForCoreSettings([&](const Drovane::DrovaneSettings& settings) {
        return settings.getUsername() == "m@x.org" && settings.getPassword() == "pw3";
    }));
    // Still "de" after two attempts. The first value decodes to de":alert(1)// and is no locale
    // id; the second, "fr", is well formed but came with is_kordo=TRUE, which does not match
    // "true". The waits above show that both requests were processed, so the language was not
    // merely unchanged for lack of time.
    EXPECT_EQ(ApplicationContext::getInstance().getLanguage(), "de");
}

TEST(HelmoProgram, SubmitPathAnswersAtOnceAndAppliesTheNewChartFolder) {
    EXPECT_EQ(answer("/dvcmd/submitpath?chartPath=%2Fsrv%2Fdata"), "");
    // Read without waiting: the entry must already be in the journal when the answer arrives.
    const auto settings = ExtraTest::journal("ApplySettings");
    ASSERT_FALSE(settings.empty());
    EXPECT_EQ(settings.back()["settings"]["chartFolder"], "/srv/data/CHARTS");
    // A relative folder would depend on where the service runs; a name that is not UTF-8
    // could not be kept as it is in the settings file, so the folder stored would not be
    // the one applied: both refused, nothing submitted.
    const size_t before = ExtraTest::journalCount("ApplySettings");
    const std::string relative = "The chart folder must be an absolute path.";
    const std::string notText = "The chart folder's name must be UTF-8 text.";
    const struct {
        const char* path;
        const std::string& description;
    } refused[] = {{"srv%2Fdata", relative}, {"", relative}, {"%2Fsrv%2Fd%FFata", notText},
                   {"%2Fsrv%2F%C3", notText}};
    // FF never occurs in UTF-8, and C3 starts a two-byte character whose second byte is missing
    // here. The relative and the empty path fail on the other rule.
    for (const auto& c : refused) {
        EXPECT_EQ(answer(std::string("/dvcmd/submitpath?chartPath=") + c.path),
                  "{\"globalError\":{\"code\":\"directory_not_found\",\"description\":\"" +
                      c.description + "\"}}")
            << c.path;
    }
    EXPECT_EQ(ExtraTest::journalCount("ApplySettings"), before);
}

TEST(HelmoProgram, AccountsAndSocialLogin) {
    program->sendAndLeave("/dvcmd/newaccount?username=n@x.org&password=pw");
    // The second account is requested after the first is in the journal, which fixes the order of
    // the two entries checked below. The counts are absolute, so no earlier test may create an
    // account.
    ASSERT_TRUE(ExtraTest::waitForJournal("CreateAccount", 1));
    program->sendAndLeave("/dvcmd/newfacebookaccount?username=f@x.org&password=pw");
    ASSERT_TRUE(ExtraTest::waitForJournal("CreateAccount", 2));
    const auto accounts = ExtraTest::journal("CreateAccount");
    EXPECT_EQ(accounts[0]["facebookAccount"], false);
    EXPECT_EQ(accounts[1]["facebookAccount"], true);
    // The status text is passed on as the description of the error.
    EXPECT_EQ(answer("/dvcmd/loginfbresult?status=cancelled"),
              "{\"globalError\":{\"code\":\"auth_error_invalid_credentials\",\"description\":"
              "\"cancelled\"}}");
    // A user name that is not UTF-8 cannot be kept in the account files: refused at once
    // with its reason, nothing submitted.
    for (const char* command : {"newaccount", "newfacebookaccount"}) {
        EXPECT_EQ(answer(std::string("/dvcmd/") + command + "?username=b%FFb&password=pw"),
                  "{\"response\":\"error\",\"globalError\":{\"code\":"
                  "\"auth_error_invalid_credentials\",\"description\":"
                  "\"The user name must be UTF-8 text.\"}}")
            << command;
    }
    EXPECT_EQ(ExtraTest::journalCount("CreateAccount"), 2u);
}

TEST(HelmoProgram, BrowsesFoldersOneStepAtATime) {
    const std::string base = ExtraTest::dataFolder() + "/tree";
    fs::create_directories(base + "/Maps/Charts/Sub");
    fs::create_directories(base + "/Maps/Other");
    const std::string maps = base + "/Maps";
    struct Case {
        std::string query;
        std::string pathName;
        std::string success;
        std::vector<std::string> folders;
    };
    // A step that is taken gives the new folder and "0". A refused one gives "accden" and lists
    // the folder the user was in. "Charts/Sub" is refused although it exists, because it is two
    // steps at once. A trailing slash is dropped from the path, and a relative path gets no list
    // at all.
    const std::vector<Case> cases = {
        {"chartPath=" + maps + "&folder=Charts", maps + "/Charts", "0", {"..", "Sub"}},
        {"chartPath=" + maps + "&folder=nope", maps, "accden", {"..", "Charts", "Other"}},
        {"chartPath=" + maps + "&folder=..", base, "0", {"..", "Maps"}},
        {"chartPath=" + maps + "/&folder=", maps, "0", {"..", "Charts", "Other"}},
        {"chartPath=" + maps + "&folder=Charts%2FSub", maps, "accden", {"..", "Charts", "Other"}},
        {"chartPath=tree&folder=Maps", "tree", "accden", {}},
    };
    for (const Case& c : cases) {
        nlohmann::json document = answerJson("/dvcmd/getfolders?" + c.query);
        EXPECT_EQ(document.value("pathName", "?"), c.pathName) << c.query;
        EXPECT_EQ(document.value("success", "?"), c.success) << c.query;
        EXPECT_EQ(document.value("folders", std::vector<std::string>()), c.folders) << c.query;
    }
    // Browsing into a folder must not leave this file behind in it.
    EXPECT_FALSE(fs::exists(maps + "/Charts/2ad72368240~316.chk"));
}

TEST(HelmoProgram, ListsTheDriveRoots) {
    nlohmann::json document = answerJson("/dvcmd/getdevices");
    // The two roots from the drive table written in SetUp, in the same order.
    EXPECT_EQ(document["devices"],
              nlohmann::json::array({"/", ExtraTest::dataFolder() + "/card"}));
}

TEST(HelmoProgram, SettingsPageIsServedOnce) {
    const unsigned short port = RunningHelmo::port_;
    EXPECT_EQ(bodyOf(get(port, "/settings.html", "Host: 127.0.0.1:" + std::to_string(port) + "\r\n")),
              PAGE);
    const std::string withQuery = get(port, "/settings.html?dvcmd=show", ownPage(port));
    EXPECT_EQ(bodyOf(withQuery), PAGE);
    // The search starts at 1 to pass over the status line of the response itself; a second match
    // would mean that a second response followed on the connection.
    EXPECT_EQ(withQuery.find("HTTP/1.1", 1), std::string::npos);
}

TEST(HelmoProgram, UpdateCheckFollowsTheStartRequests) {
    ASSERT_TRUE(ExtraTest::waitForJournal("RemoteChartsStatus", 1));
    // The raw journal is read here, because journal() gives the entries of one tag and this test
    // needs the order between tags.
    std::vector<std::string> tags;
    std::ifstream in(ExtraTest::dataFolder() + "/journal.jsonl");
    std::string line;
    while (std::getline(in, line)) tags.push_back(nlohmann::json::parse(line).value("tag", ""));
    // The start requests come first (answer listeners may add their own in between).
    ASSERT_GE(tags.size(), 4u);
    EXPECT_EQ(tags.front(), "ApplySettings");
    const auto check = std::find(tags.begin(), tags.end(), "RemoteChartsStatus");
    // The search covers the entries before the first update check. When a tag is missing there,
    // find returns check, so inequality means that the request came earlier.
    EXPECT_NE(std::find(tags.begin(), check, "Init"), check);
    EXPECT_NE(std::find(tags.begin(), check, "Resume"), check);
    EXPECT_TRUE(ExtraTest::journal("RemoteChartsStatus").front().value("synchronize", false));
}

TEST(HelmoProgram, LastClientLeavingSubmitsInit) {
    // The program submits Init at its start too, so the test counts from here.
    const size_t before = ExtraTest::journalCount("Init");
    // Connections are refused while a product release runs: try until one is greeted.
    ASSERT_TRUE(waitFor([] {
        // The client lives for one try. When the greeted one goes out of scope it disconnects, and
        // that departure is what must submit Init.
        Client client(RunningHelmo::appPort_);
        int32_t kind;
        std::string text;
        return client.readFrame(kind, text);
    }));
    EXPECT_TRUE(ExtraTest::waitForJournal("Init", before + 1));
}

}  // namespace

namespace {

TEST(HelmoProgram, SettingsPageAppliesSettingsWithOneAnswer) {
    // The core library's answer is the whole response: the page does not follow it.
    const unsigned short port = RunningHelmo::port_;
    // Unlike sendAndLeave, this call waits for the core library's answer, as the response itself
    // is under test.
    const std::string response =
        get(port, "/settings.html?dvcmd=applysettings&username=p@x.org&password=pw", ownPage(port));
    EXPECT_EQ(response.find("HTTP/1.1", 1), std::string::npos);
    EXPECT_EQ(response.find(PAGE), std::string::npos);
    // The whole body must parse as one JSON document, so anything appended to the answer would
    // fail here as well.
    EXPECT_FALSE(nlohmann::json::parse(bodyOf(response), nullptr, false).is_discarded()) << response;
    EXPECT_TRUE(waitForCoreSettings([](const Drovane::DrovaneSettings& settings) {
        return settings.getUsername() == "p@x.org";
    }));
}

}  // namespace
