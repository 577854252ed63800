// Redirect commands and the unregistration through the running program: which address
// each command, status and account state leads to, when the registration is refreshed
// with the store first, and that neither token nor password reaches the log.
#include <regex>

#include "AccountFixture.h"
#include "Drovane/CryptUtil.h"
#include "core/ApplicationContext.h"

using namespace AccountTest;

namespace {

std::string freeSpacePattern() { return "&free=[0-9]+"; }

}  // namespace

TEST(Redirect, AddressTable) {
    ServerTest::LogCapture log;
    signInStoreAccount();
    const std::string port = std::to_string(RunningProgram::instance().webPort());
    struct Case {
        const char* account;  // "default", "registered", "preregistered"
        std::string target;
        std::string expected;  // a regular expression
        bool refresh;          // a RegisterDevice request is submitted
    };
    const std::string fb = "https://s\\.test/en/Account/LogOnFacebookWs\\?viewType=V&deviceId=";
    const std::string callback = "&callbackUrl=127\\.0\\.0\\.1%3A" + port + "%2Fdvcmd%2Floginfbresult";
    const Case cases[] = {
        {"default", "/dvcmd/idxredir", "mapStatus\\.html", false},
        {"default", "/dvcmd/idxredir?status=store", "account\\.html\\?status=store", false},
        {"default", "/dvcmd/settingsredir?status=a%26b%23c", "account\\.html\\?status=a%26b%23c", false},
        {"registered", "/dvcmd/idxredir?status=store",
         "https://s\\.test/en/Account/LogOnService\\?token=T-demo-77" + freeSpacePattern(), true},
        {"registered", "/dvcmd/idxredir?status=mapstatus", "mapStatus\\.html", false},
        {"registered", "/dvcmd/idxredir?status=other", "", false},
        {"registered", "/dvcmd/settingsredir",
         "settings\\.html\\?dvcmd=readsettings&status=mapstatus", false},
        {"registered", "/dvcmd/accredir?status=store", "https://s\\.test/en/Chartcatalogue/Index", true},
        {"registered", "/dvcmd/accredir?status=other", "", false},
        {"registered", "/dvcmd/forgotpwdredir",
         "https://s\\.test/en/Account/PasswordRecovery\\?viewType=V", false},
        {"preregistered", "/dvcmd/crtaccredir?status=",
         "https://s\\.test/en/Account/RegisterWS\\?viewType=V&username=me%40x\\.com"
         "&password=p%20w%2B%26&token=T1&devicetype=pc",
         false},
        {"preregistered", "/dvcmd/createfacebookredir?status=DEV%261%3Dx",
         fb + "DEV%261%3Dx" + callback + "&devicetype=pc", false},
        // Any other redirect of a pre-registered account refreshes first; the store then
        // registers the device, so the account counts as configured.
        {"preregistered", "/dvcmd/accredir?status=mapstatus", "mapStatus\\.html", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.account) + " " + c.target);
        const std::string which = c.account;
        if (which == "default") setDefaultAccount();
        if (which == "registered") setAccount(STORE_USER, STORE_PASSWORD, STORE_TOKEN, "registered");
        if (which == "preregistered") setAccount("me@x.com", "p w+&", "T1", "preregistered");
        const size_t before = journal("RegisterDevice").size();
        const std::string url = redirectTo(c.target);
        EXPECT_TRUE(std::regex_match(url, std::regex(c.expected))) << url;
        EXPECT_EQ(journal("RegisterDevice").size(), before + (c.refresh ? 1 : 0));
    }
    for (const char* secret : {"T-demo-77", "p w+", "p%20w%2B", "demo pass", "demo%20pass"})
        EXPECT_FALSE(log.contains(secret)) << secret;
}

TEST(Redirect, RefreshStoresTheStoreAnswerBeforeChoosing) {
    signInStoreAccount();
    // A pre-registered account: the refresh registers the device with the store's token,
    // and the address is chosen from the refreshed state.
    setAccount(STORE_USER, STORE_PASSWORD, "old", "preregistered");
    App app;
    const std::string url = redirectTo("/dvcmd/idxredir?status=store");
    EXPECT_TRUE(std::regex_match(
        url, std::regex("https://s\\.test/en/Account/LogOnService\\?token=T-demo-77&free=[0-9]+")))
        << url;
    EXPECT_EQ(sysConfig()["Account"]["token"], STORE_TOKEN);
    EXPECT_EQ(sysConfig()["Account"]["status"], "registered");
    // Every client application is told the account is configured now.
    EXPECT_EQ(app.waitFor("param_rsp", "accountconfigured")["value"], "true");
}

TEST(Redirect, EmptyViewTypeAndUnreadableFreeSpace) {
    signInStoreAccount();
    configuration().setValue("Settings", "web_view_type", "");
    setAccount("me@x.com", "pw", "T1", "preregistered");
    EXPECT_EQ(redirectTo("/dvcmd/forgotpwdredir"), "https://s.test/en/Account/PasswordRecovery");
    // That redirect refreshed the registration; account creation pages skip the refresh.
    setAccount("me@x.com", "pw", "T1", "preregistered");
    // Without a view type the query still starts with "?".
    EXPECT_EQ(redirectTo("/dvcmd/crtaccredir"),
              "https://s.test/en/Account/Register?username=me%40x.com&password=pw&token=T1"
              "&devicetype=pc");
    const std::string port = std::to_string(RunningProgram::instance().webPort());
    EXPECT_EQ(redirectTo("/dvcmd/createfacebookredir?status=D1"),
              "https://s.test/en/Account/Register?callbackUrl=127.0.0.1%3A" + port +
                  "%2Fdvcmd%2Floginfbresult&devicetype=pc");
    configuration().setValue("Settings", "web_view_type", "V");

    ServerTest::LogCapture log;
    setAccount(STORE_USER, STORE_PASSWORD, STORE_TOKEN, "registered");
    account().setBaseChartPath(RunningProgram::instance().folder() + "/missing/folder");
    EXPECT_EQ(redirectTo("/dvcmd/idxredir?status=store"),
              "https://s.test/en/Account/LogOnService?token=T-demo-77&");
    EXPECT_TRUE(log.contains("Redirect Error:Failed to get free space info!"));
    account().setBaseChartPath(RunningProgram::instance().dataFolder());
}

TEST(Redirect, ManyRedirectsAtOnceEachGetTheirOwnAnswer) {
    signInStoreAccount();
    setAccount(STORE_USER, STORE_PASSWORD, STORE_TOKEN, "registered");
    std::vector<std::thread> browsers;
    std::vector<std::string> answers(8);
    for (size_t i = 0; i < answers.size(); ++i) {
        browsers.emplace_back([i, &answers] {
            answers[i] = redirectTo(i % 2 ? "/dvcmd/accredir?status=store" : "/dvcmd/idxredir?status=mapstatus");
        });
    }
    for (auto& browser : browsers) browser.join();
    for (size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(answers[i], i % 2 ? "https://s.test/en/Chartcatalogue/Index" : "mapStatus.html");
}

TEST(UnRegisterDevice, ProgrammerFlagKeepsTheAccount) {
    App app;
    struct Case {
        const char* flag;
        bool kordo;
    };
    for (const Case& c : {Case{"true", true}, Case{"TRUE", false}}) {
        SCOPED_TRACE(c.flag);
        setAccount("me@x.com", "pw", "T9", "registered");
        const size_t before = journal("UnRegisterDevice").size();
        const nlohmann::json answer =
            nlohmann::json::parse(command(std::string("/dvcmd/unregisterdev?is_kordo=") + c.flag));
        EXPECT_EQ(answer["response"], "success");
        const nlohmann::json request = waitForJournal("UnRegisterDevice", before);
        EXPECT_EQ(request["kordo"], c.kordo);
        const nlohmann::json stored = sysConfig()["Account"];
        if (c.kordo) {
            EXPECT_EQ(stored["user"], "me@x.com");
            EXPECT_EQ(stored["token"], "T9");
        } else {
            EXPECT_EQ(stored["user"], account().getDefaultUser());
            EXPECT_EQ(stored["token"], "");
            EXPECT_EQ(stored["status"], "notregistered");
            EXPECT_EQ(account().getPassword(), account().getDefaultPassword());
        }
        // Every client application hears the state after each unregistration.
        EXPECT_EQ(app.waitFor("param_rsp", "accountconfigured")["value"], c.kordo ? "true" : "false");
    }
    // Another keyword prefix is no unregistration.
    const size_t before = journal("UnRegisterDevice").size();
    command("/dvcmd/unregisterdevX");
    EXPECT_EQ(journal("UnRegisterDevice").size(), before);
}

// The store's return from a social login comes as a top-level navigation from its https
// page, without Origin and Referer. It passes the web front's gate only once after the
// service itself sent the browser to the store's social logon page, never from another
// site, and a refused try does not use it up.
TEST(Redirect, SocialLoginReturnPassesOnceAfterTheServiceStartedTheLogin) {
    signInStoreAccount();
    setAccount("me@x.com", "pw", "T1", "preregistered");
    const unsigned short port = RunningProgram::instance().webPort();
    const std::string self = "127.0.0.1:" + std::to_string(port);
    // A result the settings listener answers at once (a failed login).
    auto status = [&](const std::string& headers) {
        const std::string answer = ServerTest::get(port, "/dvcmd/loginfbresult?status=cancelled",
                                                   "Host: " + self + "\r\n" + headers);
        return answer.substr(0, answer.find("\r\n"));
    };
    const std::string OK = "HTTP/1.1 200 OK", FORBIDDEN = "HTTP/1.1 403 Forbidden";

    // The redirects of the tests before may have left a login pending: its return is taken.
    status("");
    EXPECT_EQ(status(""), FORBIDDEN) << "no social login is pending";
    EXPECT_EQ(status("Referer: https://s.test/en/Account/LogOnFacebookWs\r\n"), FORBIDDEN);
    EXPECT_EQ(status("Referer: http://" + self + "/account.html\r\n"), OK) << "the service's own page";

    struct Case {
        const char* name;
        std::string headers;
        bool passes;
    };
    const Case cases[] = {
        {"no Origin or Referer", "", true},
        {"the store's Referer", "Referer: https://s.test/en/Account/Done?x=1\r\n", true},
        {"the store's Origin", "Origin: https://s.test\r\n", true},
        {"another site's Referer", "Referer: https://evil.test/s.test\r\n", false},
        {"another site's Origin", "Origin: https://evil.test\r\n", false},
        {"a look-alike Origin", "Origin: https://s.test.evil.test\r\n", false},
        {"the store's Referer under another Origin",
         "Origin: https://evil.test\r\nReferer: https://s.test/\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(redirectTo("/dvcmd/createfacebookredir?status=D1").find("LogOnFacebookWs"),
                  std::string::npos);
        EXPECT_EQ(status(c.headers), c.passes ? OK : FORBIDDEN);
        // One return: after it nothing passes; a refused one left it for the real return.
        EXPECT_EQ(status(""), c.passes ? FORBIDDEN : OK);
        EXPECT_EQ(status(""), FORBIDDEN);
    }
}
