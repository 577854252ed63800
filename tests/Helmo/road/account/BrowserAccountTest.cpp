// Account answers to the browser's settings-page commands through the running program:
// account creation and settings applied, with what sys.config keeps afterwards.
#include "AccountFixture.h"
#include "core/ApplicationContext.h"

using namespace AccountTest;

namespace {

// Without an Account member in sys.config this gives an empty object, so the lookup of Account
// itself does not throw.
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
    // A refused creation still replaces the stored account: the requested user name is kept, with
    // an empty token and the status notregistered.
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
        // With exceptions switched off, a body that is not JSON becomes a discarded value, and the
        // check below ends the test.
        const nlohmann::json answer = nlohmann::json::parse(command(c.target), nullptr, false);
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer["response"], c.response);
        // There is no wait here, so the account has to be in sys.config before the browser gets
        // its answer.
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
    // The last case was refused, yet its password is the one now held, like its user name.
    EXPECT_EQ(account().getPassword(), "pw5");
    EXPECT_EQ(storedAccount()["secret"].get<std::string>().find("pw5"), std::string::npos);
    // Two of the four cases expect a token, and the indexes below need both.
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_FALSE(tokens[0].empty());
    EXPECT_NE(tokens[0], tokens[1]);
    // Passwords are searched for as decoded text, and "pw 2" also in the encoded form it has in
    // the request target.
    for (const std::string& secret : {std::string("pw 2"), std::string("pw%202"), std::string("pw 3"), tokens[0], tokens[1]})
        EXPECT_FALSE(log.contains(secret)) << secret;
}

TEST(ApplySettings, SettingsPageAnswerSetsTheStatusByTheStoreError) {
    ServerTest::LogCapture log;
    struct Case {
        nlohmann::json errors;
        std::string status;
        std::string token;
        std::string response;
    };
    // The store knows the account in all three cases and only the forced error differs, so the
    // token stays while the status follows the error code.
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
        RunningProgram::instance().writeCatalogue(
            {{"accounts", {{{"user", STORE_USER}, {"password", STORE_PASSWORD}, {"token", STORE_TOKEN}}}},
             {"errors", c.errors}});
        // Connected before the command is sent, so that it is there for the broadcast; a new
        // client per case cannot read a message left from the case before.
        App app;
        const nlohmann::json answer = nlohmann::json::parse(command(target), nullptr, false);
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer["response"], c.response);
        const nlohmann::json stored = storedAccount();
        EXPECT_EQ(stored["user"], STORE_USER);
        EXPECT_EQ(stored["token"], c.token);
        EXPECT_EQ(stored["status"], c.status);
        EXPECT_EQ(account().getPassword(), STORE_PASSWORD);
        // The value does not simply mirror the status: preregistered is told as false, while the
        // notregistered case, which still holds a token, is told as true.
        EXPECT_EQ(app.waitFor("param_rsp", "accountconfigured")["value"],
                  c.status == "preregistered" ? "false" : "true");
    }
    // The account is read from sys.config above; this is the other configuration file, which must
    // not hold the plain password either.
    const std::string mainFile = readFile(RunningProgram::instance().dataFolder() + "/helmol.config");
    EXPECT_EQ(mainFile.find(STORE_PASSWORD), std::string::npos);
    EXPECT_FALSE(log.contains(STORE_PASSWORD));
    EXPECT_FALSE(log.contains(STORE_TOKEN));
}

// An account made on the settings page is kept by the store: it signs in with its password
// afterwards (its token for this device), an unknown user and a wrong password are refused
// with their own errors, and the store keeps a hash, never the password.
TEST(ApplySettings, AccountMadeHereSignsInAndBadCredentialsAreRefused) {
    const nlohmann::json made = nlohmann::json::parse(
        command("/dvcmd/newaccount?username=kept%40x.org&password=first%20pw"), nullptr, false);
    ASSERT_TRUE(made.is_object());
    EXPECT_EQ(made["response"], "success");
    // Kept for comparison with the tokens of the later sign-ins; were it empty, a success could
    // not be told from a refusal below.
    const std::string token = storedAccount()["token"];
    ASSERT_FALSE(token.empty());

    struct Case {
        const char* query;
        const char* code;
        const char* status;
    };
    // The good credentials come again at the end to show that the two refusals, which clear the
    // stored token, do not make the store forget the account or issue another token.
    const Case cases[] = {
        {"username=kept%40x.org&password=first%20pw", "success", "registered"},
        {"username=kept%40x.org&password=other", "auth_error_invalid_credentials", "notregistered"},
        {"username=nobody%40x.org&password=first%20pw", "auth_error", "notregistered"},
        {"username=kept%40x.org&password=first%20pw", "success", "registered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const nlohmann::json answer =
            nlohmann::json::parse(command(std::string("/dvcmd/applysettings?") + c.query), nullptr, false);
        ASSERT_TRUE(answer.is_object());
        // An answer without globalError, or without a code in it, counts as success through the
        // two defaults.
        EXPECT_EQ(answer.value("globalError", nlohmann::json::object()).value("code", "success"), c.code) << answer;
        EXPECT_EQ(storedAccount()["status"], c.status);
        // The same account on the same device keeps its token.
        EXPECT_EQ(storedAccount()["token"], std::string(c.code) == "success" ? token : "");
    }
    // This is the store's own file, so the checks concern what the store keeps rather than the
    // program's configuration.
    const std::string kept = readFile(RunningProgram::instance().dataFolder() + "/DrovaneStore/accounts.json");
    EXPECT_NE(kept.find("kept@x.org"), std::string::npos);
    EXPECT_NE(kept.find("\"hash\""), std::string::npos);
    EXPECT_EQ(kept.find("first pw"), std::string::npos);
}
