// Account answers to the browser's settings-page commands through the running program:
// account creation and settings applied, with what sys.config keeps afterwards.
#include "AccountFixture.h"
#include "core/ApplicationContext.h"

using namespace AccountTest;

namespace {

// Falls back to an empty object when sys.config has no Account section.
nlohmann::json storedAccount() { return sysConfig().value("Account", nlohmann::json::object()); }

}  // namespace

TEST(CreateAccount, AnswerStoresTheNewAccount) {
    ServerTest::LogCapture log;
    struct Case {
        std::string target;
        std::string user;
        std::string token;
        std::string status;
        std::string response;
    };
    const Case cases[] = {
        {"/dvcmd/newaccount?username=n%40x.org&password=pw%202", "n@x.org", "token",
         "preregistered", "success"},
        {"/dvcmd/newfacebookaccount?username=f%40x.org&password=pw%203", "f@x.org", "token",
         "notregistered", "success"},
        // The store refuses an account without a user name, and one whose name is taken.
        {"/dvcmd/newaccount?username=&password=pw4", "", "", "notregistered", "error"},
        {"/dvcmd/newaccount?username=n%40x.org&password=pw5", "n@x.org", "", "notregistered", "error"},
    };
    std::vector<std::string> tokens;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // With exceptions off, text that is not JSON parses to a discarded value, so the next
        // check ends the test instead of a throw.
        const nlohmann::json answer = nlohmann::json::parse(command(c.target), nullptr, false);
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer["response"], c.response);
        const nlohmann::json stored = storedAccount();
        EXPECT_EQ(stored["user"], c.user);
        // The store's token is made for the new account: any text but empty.
        if (c.token.empty()) {
            EXPECT_EQ(stored["token"], "");
        } else {
            tokens.push_back(stored["token"]);
        }
        EXPECT_EQ(stored["status"], c.status);
    }
    // The refused last attempt still replaces the user and password held by the program, here with
    // pw5, while its token stays empty. The secret in sys.config must not show that password in
    // plain text.
    EXPECT_EQ(account().getPassword(), "pw5");
    EXPECT_EQ(storedAccount()["secret"].get<std::string>().find("pw5"), std::string::npos);
    // Only the two accepted cases add a token, and the count is asserted first because the lines
    // below index both.
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_FALSE(tokens[0].empty());
    EXPECT_NE(tokens[0], tokens[1]);
    for (const std::string& secret : {std::string("pw 2"), std::string("pw%202"), std::string("pw 3"), tokens[0], tokens[1]})
        EXPECT_FALSE(log.contains(secret)) << secret;
}

// Each round sends the same correct name and password, so the error placed in the store's
// catalogue alone decides the status. The store's token is expected in all three rounds, even when
// the answer is an error.
TEST(ApplySettings, SettingsPageAnswerSetsTheStatusByTheStoreError) {
    ServerTest::LogCapture log;
    struct Case {
        nlohmann::json errors;
        std::string status;
        std::string token;
        std::string response;
    };
    const Case cases[] = {
        {nlohmann::json::object(), "registered", STORE_TOKEN, "success"},
        {{{"ApplySettings", {{"code", "auth_error_fb_expired"}, {"descr", "expired"}}}},
         "preregistered", STORE_TOKEN, "error"},
        {{{"ApplySettings", {{"code", "auth_error"}, {"descr", "no"}}}}, "notregistered",
         STORE_TOKEN, "error"},
    };
    const std::string target = std::string("/dvcmd/applysettings?username=demo%40example.org") +
                               "&password=demo%20pass%2B1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Rewritten before the command goes out, so that the store answers with this round's
        // error.
        RunningProgram::instance().writeCatalogue(
            {{"accounts", {{{"user", STORE_USER}, {"password", STORE_PASSWORD}, {"token", STORE_TOKEN}}}},
             {"errors", c.errors}});
        App app;
        const nlohmann::json answer = nlohmann::json::parse(command(target), nullptr, false);
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer["response"], c.response);
        const nlohmann::json stored = storedAccount();
        EXPECT_EQ(stored["user"], STORE_USER);
        EXPECT_EQ(stored["token"], c.token);
        EXPECT_EQ(stored["status"], c.status);
        EXPECT_EQ(account().getPassword(), STORE_PASSWORD);
        // Only preregistered reports the account as not configured. After a plain auth_error the
        // status is notregistered, yet the value is still "true".
        EXPECT_EQ(app.waitFor("param_rsp", "accountconfigured")["value"],
                  c.status == "preregistered" ? "false" : "true");
    }
    const std::string mainFile = readFile(RunningProgram::instance().dataFolder() + "/helmol.config");
    EXPECT_EQ(mainFile.find(STORE_PASSWORD), std::string::npos);
    EXPECT_FALSE(log.contains(STORE_PASSWORD));
    EXPECT_FALSE(log.contains(STORE_TOKEN));
}
