// Client-application messages through the running program: account set-up ("add_dev"),
// application registration ("register") for viewers and the programmer software,
// parameter queries ("param") and the store operations, with what the core library
// receives, what sys.config keeps and what each client application is sent.
#include "AccountFixture.h"
#include "Drovane/DrovaneContext.h"
#include "RequestListeners/RegisterApplication.h"
#include "Ruvel/Utils/RuvelMD5.h"
#include "core/ApplicationContext.h"
#include "core/HelmoSystemInfo.h"

using namespace AccountTest;

namespace {

// Skips the greeting and notifications; the messages of mids in the order they come.
std::vector<nlohmann::json> collectUntil(App& app, const std::string& lastMid,
                                         const std::string& lastName = std::string()) {
    // The last element is the wanted message only if it came: on a time-out or a closed connection
    // the list ends with whatever was read before, and may be empty.
    std::vector<nlohmann::json> seen;
    for (;;) {
        nlohmann::json message = app.next();
        if (message.is_null()) return seen;
        seen.push_back(message);
        // The defaults let messages without mid or name pass through as non-matching. An empty
        // lastName accepts the first message with the right mid, whatever its name.
        if (message.value("mid", "") == lastMid &&
            (lastName.empty() || message.value("name", "") == lastName))
            return seen;
    }
}

}  // namespace

// The device identity the core library was last given.
std::string coreDeviceId() {
    // Needed because the journal shows the device id as "***". The settings are read between
    // acquire and release, and the id is held in a string of its own before the context is
    // released.
    Drovane::DrovaneContext& context = Drovane::DrovaneContext::instance();
    context.acquire();
    const std::string id = context.getSettings().getDeviceId();
    context.release();
    return id;
}

// One client sends the credentials and a second one only listens, so the test covers both the
// stored result and the broadcast. The refused password runs first, then the right one.
TEST(AddAccount, SettingsAnswerStoresTheAccountAndTellsEveryClient) {
    ServerTest::LogCapture log;
    struct Case {
        std::string password;
        std::string status;
        std::string token;
    };
    for (const Case& c : {Case{"wrong pw", "notregistered", ""},
                          Case{STORE_PASSWORD, "registered", STORE_TOKEN}}) {
        SCOPED_TRACE(c.password);
        // Puts back the default user, so the wait below cannot be satisfied by the account the
        // previous case stored.
        setDefaultAccount();
        // Both clients connect before the request, otherwise the second could miss the broadcast.
        App asking, other;
        // The journal keeps growing through the whole process, so a new entry is recognised by the
        // count rising above this one.
        const size_t before = journal("ApplySettings").size();
        ASSERT_TRUE(asking.send({{"mid", "add_dev"}, {"username", STORE_USER}, {"password", c.password}}));
        const nlohmann::json request = waitForJournal("ApplySettings", before);
        ASSERT_FALSE(request.is_null());
        EXPECT_EQ(request["needsRegistration"], true);
        EXPECT_EQ(request["settings"]["deviceType"], "pc");
        nlohmann::json stored;
        // The journal entry shows only that the request was submitted; the answer is stored later,
        // hence the polling. The user name is part of the condition because the default account is
        // notregistered too, and status alone would match before the refusal arrives.
        ASSERT_TRUE(ServerTest::waitFor([&] {
            stored = sysConfig().value("Account", nlohmann::json::object());
            return stored.value("user", "") == STORE_USER && stored.value("status", "") == c.status;
        }));
        EXPECT_EQ(stored["user"], STORE_USER);
        EXPECT_EQ(stored["token"], c.token);
        EXPECT_EQ(stored["status"], c.status);
        // The stored secret must differ from the password, while getPassword() still gives back
        // the plain text.
        EXPECT_NE(stored["secret"], c.password);
        EXPECT_EQ(account().getPassword(), c.password);
        // In these two cases an empty token goes with a refusal, so the token decides which value
        // both clients expect.
        const std::string told = c.token.empty() ? "false" : "true";
        for (App* app : {&asking, &other}) {
            EXPECT_EQ(app->waitFor("param_rsp", "accountconfigured")["value"], told);
        }
    }
    // Both passwords are looked for, since the refused one was stored as well.
    const std::string mainFile = readFile(RunningProgram::instance().dataFolder() + "/helmol.config");
    EXPECT_EQ(mainFile.find(STORE_PASSWORD), std::string::npos);
    EXPECT_EQ(mainFile.find("wrong pw"), std::string::npos);
    for (const char* secret : {STORE_PASSWORD, "wrong pw", STORE_TOKEN})
        EXPECT_FALSE(log.contains(secret)) << secret;
}

// Follows one viewer registration from the request to the core library, through the messages to
// the client, to the status request and Resume after it. The messages are checked in their exact
// order.
TEST(RegisterApplication, ViewerGetsItsAnswerAndTheTwoAddressesThenProductStatusFollows) {
    App app;
    // All counts and the text of sys.config are taken before the message is sent; taken later,
    // they could already include its effects.
    const size_t settingsBefore = journal("ApplySettings").size();
    const size_t statusBefore = journal("RemoteChartsStatus").size();
    const size_t resumesBefore = journal("Resume").size();
    const size_t registrationsBefore = journal("RegisterApplication").size();
    const std::string storedBefore = readFile(RunningProgram::instance().dataFolder() + "/sys.config");
    ASSERT_TRUE(app.send({{"mid", "register"}, {"oemaid", "chartview_std_1.0.0.0"}}));
    const nlohmann::json settings = waitForJournal("ApplySettings", settingsBefore);
    ASSERT_FALSE(settings.is_null());
    // The application key is the core's device identity, and never a journal line's.
    EXPECT_EQ(settings["settings"]["deviceId"], "***");
    // A viewer sends no application name and is not flagged; the programmer software, tested
    // below, gets true here and its own name.
    EXPECT_EQ(settings["settings"]["identityFlag"], false);
    EXPECT_EQ(settings["settings"]["appName"], "");
    EXPECT_EQ(settings["needsRegistration"], false);
    // Submitted after the settings: wait for its own line.
    EXPECT_EQ(waitForJournal("RegisterApplication", registrationsBefore)["oemAid"],
              "chartview_std_1.0.0.0");

    // Reads up to the registration answer and leaves the connection just behind it, so that the
    // two next() calls below see what follows directly.
    std::vector<nlohmann::json> seen = collectUntil(app, "register_rsp");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back()["result"]["status"], "success");
    // The core library served the settings before the registration.
    EXPECT_EQ(coreDeviceId(), configuration().getSystemInfo()->getApplicationKey());
    const std::string page = "http://127.0.0.1:" + std::to_string(RunningProgram::instance().webPort());
    // next() skips nothing, so storeurl has to come first and url second, with no other message
    // between them.
    const nlohmann::json storeUrl = app.next();
    const nlohmann::json url = app.next();
    EXPECT_EQ(storeUrl["name"], "storeurl");
    EXPECT_EQ(storeUrl["value"], page + "/Index.html?status=store");
    EXPECT_EQ(url["name"], "url");
    EXPECT_EQ(url["value"], page + "/Index.html?status=mapstatus");
    const nlohmann::json status = waitForJournal("RemoteChartsStatus", statusBefore);
    ASSERT_FALSE(status.is_null());
    EXPECT_EQ(status["synchronize"], true);
    // The settings answer waits for nobody: a Resume follows and the account is kept.
    EXPECT_FALSE(waitForJournal("Resume", resumesBefore).is_null());
    // Compared as whole text after the Resume has been seen, so a change made to any setting up to
    // then would show, not just one to the account.
    EXPECT_EQ(readFile(RunningProgram::instance().dataFolder() + "/sys.config"), storedBefore);
}

// Switches the running program to the programmer platform, checks what the core, sys.config and
// the store pages make of it, and ends with a viewer registration that switches it back. Without
// that last step later tests would find kordo_programmer where they expect pc.
TEST(RegisterApplication, ProgrammerSoftwareSwitchesThePlatformDefaults) {
    // The device id from the message is not used as it stands: both sys.config and the core
    // library hold its MD5 digest.
    const std::string digest = Ruvel::Utils::RuvelMD5::calculate("ABC123");
    App app;
    // The second id has a prefix, so the name is recognised inside a longer id and not only as the
    // whole of it.
    for (const std::string& oemAid : {std::string("com.tolvane.kordoprogrammer"),
                                      std::string("x.com.tolvane.kordoprogrammer")}) {
        SCOPED_TRACE(oemAid);
        const size_t before = journal("ApplySettings").size();
        ASSERT_TRUE(app.send({{"mid", "register"}, {"oemaid", oemAid}, {"kordoDeviceId", "ABC123"},
                              {"application_name", "Kordo Tool"}, {"version", "3.1"},
                              {"variant", "PRO"}}));
        const nlohmann::json request = waitForJournal("ApplySettings", before);
        ASSERT_FALSE(request.is_null());
        const nlohmann::json settings = request["settings"];
        EXPECT_EQ(settings["deviceId"], "***");
        EXPECT_EQ(settings["deviceType"], "kordo_programmer");
        EXPECT_EQ(settings["deviceName"], "Kordo programmer");
        EXPECT_EQ(settings["identityFlag"], true);
        EXPECT_EQ(settings["appName"], "kordo tool");
        EXPECT_EQ(settings["appVariant"], "pro");
        EXPECT_EQ(settings["appInfoVersion"], "3.1.0.0");
        // Read as soon as the request is in the journal, so the digest must be stored before the
        // settings are submitted.
        EXPECT_EQ(sysConfig()["kordo_device_id"], digest);
        // The url message is the last one a registration sends. Waiting for it ensures the core
        // has served the settings before its device id is read, and it leaves no messages of this
        // round for the next.
        collectUntil(app, "param_rsp", "url");
        EXPECT_EQ(coreDeviceId(), digest);
    }
    // The store pages now name the programmer.
    setAccount("me@x.com", "pw", "T1", "preregistered");
    EXPECT_EQ(redirectTo("/dvcmd/crtaccredir"),
              "https://s.test/en/Account/RegisterWS?viewType=V&username=me%40x.com&password=pw"
              "&token=T1&devicetype=kordo_programmer");

    // A programmer message without a device id keeps the stored one.
    size_t before = journal("ApplySettings").size();
    // With no kordoDeviceId in the message the digest must stay as it was, neither cleared nor
    // replaced by the digest of an empty text.
    ASSERT_TRUE(app.send({{"mid", "register"}, {"oemaid", "com.tolvane.kordoprogrammer"}}));
    ASSERT_FALSE(waitForJournal("ApplySettings", before).is_null());
    EXPECT_EQ(sysConfig()["kordo_device_id"], digest);
    collectUntil(app, "param_rsp", "url");
    EXPECT_EQ(coreDeviceId(), digest);

    // The last registration wins: a viewer brings the default platform back.
    before = journal("ApplySettings").size();
    // The id contains no programmer name, which is enough to select the default platform.
    ASSERT_TRUE(app.send({{"mid", "register"}, {"oemaid", "viewer"}}));
    EXPECT_EQ(waitForJournal("ApplySettings", before)["settings"]["deviceType"], "pc");
    EXPECT_FALSE(configuration().isKordoProgrammer());
}

// Calls the static helpers directly, without a client connection or a request to the core.
TEST(RegisterApplication, ApplicationInformationAndClientTest) {
    using RequestListeners::RegisterApplication;
    struct Case {
        const char* version;
        Drovane::AppInformation::Version parsed;
    };
    for (const Case& c : {Case{"", {{0, 0, 0, 0}}}, Case{"7", {{7, 0, 0, 0}}},
                          Case{"3.1", {{3, 1, 0, 0}}}, Case{"1.2.3.4.5", {{1, 2, 3, 4}}},
                          Case{"a.2", {{0, 0, 0, 0}}}}) {
        EXPECT_EQ(RegisterApplication::makeAppInformation("N", c.version, "V").getVersion(), c.parsed)
            << c.version;
    }
    // Name and variant are lower-cased, while digits, hyphen and space stay.
    const Drovane::AppInformation info = RegisterApplication::makeAppInformation("Kordo-X 2", "1", "ÉPRO");
    EXPECT_EQ(info.getName(), "kordo-x 2");
    EXPECT_EQ(info.getVariant(), "Épro");  // bytes above 127 are left as they are
    // The programmer name may stand anywhere in the id, with text before and after it; an empty id
    // is no programmer.
    EXPECT_TRUE(RegisterApplication::isProgrammerClient("com.tolvane.kordoprogrammer"));
    EXPECT_TRUE(RegisterApplication::isProgrammerClient("oem.com.tolvane.kordoprogrammer.v2"));
    EXPECT_FALSE(RegisterApplication::isProgrammerClient("com.tolvane.viewer"));
    EXPECT_FALSE(RegisterApplication::isProgrammerClient(""));
}

// Covers the two ways a parameter is answered: directly from the program's state, or, for
// accountconfigured with a pre-registered account, only after a RegisterDevice request has come
// back from the store.
TEST(Parameters, AnswersAtOnceOrAfterRefreshingAPreRegisteredAccount) {
    signInStoreAccount();
    App app;
    const std::string page = "http://127.0.0.1:" + std::to_string(RunningProgram::instance().webPort());
    // Used twice: first to show that no refresh took place, then as the count the later refresh
    // has to exceed.
    const size_t refreshes = journal("RegisterDevice").size();
    // An unknown name gets nothing: the next answer is that of the following question.
    ASSERT_TRUE(app.send({{"mid", "param"}, {"name", "xyz"}}));
    ASSERT_TRUE(app.send({{"mid", "param"}, {"name", "url"}}));
    std::vector<nlohmann::json> seen = collectUntil(app, "param_rsp", "url");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back()["value"], page + "/Index.html?status=mapstatus");
    ASSERT_TRUE(app.send({{"mid", "param"}, {"name", "storeurl"}}));
    EXPECT_EQ(app.waitFor("param_rsp", "storeurl")["value"], page + "/Index.html?status=store");

    setAccount("me@x.com", "pw", "T5", "registered");
    ASSERT_TRUE(app.send({{"mid", "param"}, {"name", "accountconfigured"}}));
    EXPECT_EQ(app.waitFor("param_rsp", "accountconfigured")["value"], "true");
    // The answer has already arrived, so a refresh made to produce it would be in the journal by
    // now.
    EXPECT_EQ(journal("RegisterDevice").size(), refreshes);

    // Pre-registered: the store is asked first; every client hears the new state, and the
    // asking one gets its own answer after that.
    App other;
    // Only the status changes from the account used above, so the status alone is what triggers
    // the refresh.
    setAccount("me@x.com", "pw", "T5", "preregistered");
    ASSERT_TRUE(app.send({{"mid", "param"}, {"name", "accountconfigured"}}));
    ASSERT_FALSE(waitForJournal("RegisterDevice", refreshes).is_null());
    // The two equal lines read two messages: the broadcast first, then the answer to this client's
    // own question. Removing one would leave the second message unchecked.
    EXPECT_EQ(app.waitFor("param_rsp", "accountconfigured")["value"], "true");
    EXPECT_EQ(app.waitFor("param_rsp", "accountconfigured")["value"], "true");
    EXPECT_EQ(sysConfig()["Account"]["status"], "registered");
    // The other client got the broadcast only.
    ASSERT_TRUE(other.send({{"mid", "param"}, {"name", "url"}}));
    int accountMessages = 0;
    for (const nlohmann::json& message : collectUntil(other, "param_rsp", "url"))
        if (message.value("name", "") == "accountconfigured") ++accountMessages;
    EXPECT_EQ(accountMessages, 1);
}

TEST(StoreOperations, EachAnswerGoesToTheAskingClientOnly) {
    App asking, other;
    struct Case {
        nlohmann::json message;
        std::string answerMid;
        int kind;
        nlohmann::json expected;  // members the answer must hold
    };
    // Each row is a request, the mid and kind its answer must have, and the members to compare.
    // The chart row mixes a code the store registers with one it does not know: the request as a
    // whole succeeds and the status is given per chart.
    const Case cases[] = {
        {{{"mid", "register_chart"}, {"chart_codes", {{{"code", "P1"}}, {{"code", "X9"}}}}},
         "register_chart_rsp", 1,
         {{"chartRegistrationStatusList",
           {{{"code", "P1"}, {"status", "registered"}}, {{"code", "X9"}, {"status", "unknown"}}}}}},
        {{{"mid", "voucher_ops"}, {"cmd", "update"},
          {"voucher_info_req", {{"priv_id", "p"}, {"pub_id", "q"}, {"plotter_id", "PL"}}}},
         "voucher_ops_rsp", 1,
         {{"voucher_info_rsp", {{"status", "valid"}, {"pub_id", "q"}}}}},
        {{{"mid", "availweather"}}, "availweather_rsp", 3, nlohmann::json::object()},
        {{{"mid", "delete_old_charts"}}, "delete_old_charts_rsp", 1, nlohmann::json::object()},
        {{{"mid", "restore_apple_purchase"}, {"list_of_receipts", "R1"}},
         "restore_apple_purchase_rsp", 1, nlohmann::json::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answerMid);
        ASSERT_TRUE(asking.send(c.message));
        int kind = 0;
        // The name is left empty because these answers are told apart by mid alone.
        const nlohmann::json answer = asking.waitFor(c.answerMid, std::string(), &kind);
        ASSERT_FALSE(answer.is_null());
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(answer["result"]["status"], "success");
        // Only the listed members are compared, so an answer may hold more; for a row with an
        // empty object the mid, kind and result status are the whole check.
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
            EXPECT_EQ(answer[it.key()], it.value()) << it.key();
    }
    // The voucher answer has been received, so its journal entry exists and back() has an element
    // to return.
    const nlohmann::json voucher = journal("VoucherOps").back();
    EXPECT_EQ(voucher["command"], "update");
    EXPECT_EQ(voucher["voucherInfo"]["privId"], "***");  // the voucher's code
    EXPECT_EQ(voucher["voucherInfo"]["pubId"], "q");
    EXPECT_EQ(voucher["voucherInfo"]["plotterId"], "PL");
    // The request had no such member; it reaches the core as empty text.
    EXPECT_EQ(voucher["voucherInfo"]["reserved"], "");
    // The second client asks a question of its own to mark the end of what it was sent. Before
    // that, notifications are allowed, but a mid containing "_rsp" is not, except param_rsp.
    ASSERT_TRUE(other.send({{"mid", "param"}, {"name", "url"}}));
    for (const nlohmann::json& message : collectUntil(other, "param_rsp", "url"))
        EXPECT_EQ(message.value("mid", "").find("_rsp") == std::string::npos ||
                      message.value("mid", "") == "param_rsp",
                  true)
            << message.dump();
}

// Runs three kinds of unusual chart request over one connection: no list, an error from the store,
// and message types that nearly match.
TEST(StoreOperations, ChartListEdgesErrorsAndOtherTypes) {
    ServerTest::LogCapture log;
    App app;
    // Without "chart_codes" an empty list is still registered.
    ASSERT_TRUE(app.send({{"mid", "register_chart"}}));
    nlohmann::json answer = app.waitFor("register_chart_rsp");
    EXPECT_TRUE(answer["chartRegistrationStatusList"].empty());
    EXPECT_TRUE(log.contains("No charts codes found in request"));
    // The missing list reaches the core as an empty array, not as null or as a request left out.
    EXPECT_EQ(journal("RegisterChart").back()["chartCodes"], nlohmann::json::array());

    // The store's error travels in the answer's result.
    RunningProgram::instance().writeCatalogue(
        {{"accounts", nlohmann::json::array()},
         {"errors", {{"RegisterChart", {{"code", "comm_error"}, {"descr", "X"}}}}}});
    ASSERT_TRUE(app.send({{"mid", "register_chart"}, {"chart_codes", {{{"code", "A"}}}}}));
    answer = app.waitFor("register_chart_rsp");
    // The store's error code itself becomes the status, in the place where a good answer has
    // "success".
    EXPECT_EQ(answer["result"]["status"], "comm_error");

    // Near-miss types submit nothing; the connection keeps working.
    const size_t before = journal("RegisterChart").size();
    // A trailing space or a capital letter is enough to make the type unknown, so types are
    // compared exactly.
    ASSERT_TRUE(app.send({{"mid", "register_chart "}}));
    ASSERT_TRUE(app.send({{"mid", "Register_chart"}}));
    // Asked last on the same connection: once its answer is here, the two messages before it have
    // been dealt with, and the unchanged count below means that they were ignored rather than
    // still waiting.
    ASSERT_TRUE(app.send({{"mid", "param"}, {"name", "url"}}));
    EXPECT_FALSE(app.waitFor("param_rsp", "url").is_null());
    EXPECT_EQ(journal("RegisterChart").size(), before);
}

// Makes the store send surplus answers for three kinds of request, one from a client application
// and two from browser commands, and checks that each asker is still served once.
TEST(StoreOperations, RepeatedAndUnroutedAnswersAreDropped) {
    signInStoreAccount();
    // Each answer comes twice, and once more under a request number nobody waits for.
    nlohmann::json after;
    // For each tag this builds an array of two extra answers: one without an id, which repeats the
    // request's own, and one with the id 999999.
    for (const char* tag : {"DeleteOldCharts", "RegisterDevice", "UnRegisterDevice"})
        after[tag] = {{{"tag", tag}}, {{"tag", tag}, {"id", 999999}}};
    RunningProgram::instance().writeCatalogue(
        {{"accounts", {{{"user", STORE_USER}, {"password", STORE_PASSWORD}, {"token", STORE_TOKEN}}}},
         {"after", after}});
    App app;
    ASSERT_TRUE(app.send({{"mid", "delete_old_charts"}}));
    // Takes the genuine answer off the connection, which is why the count at the end is expected
    // to be 0 and not 1.
    EXPECT_FALSE(app.waitFor("delete_old_charts_rsp").is_null());
    // A registered account makes the accredir command below refresh with the store, which produces
    // the RegisterDevice answers; unregisterdev then produces the third kind.
    setAccount(STORE_USER, STORE_PASSWORD, STORE_TOKEN, "registered");
    EXPECT_EQ(redirectTo("/dvcmd/accredir?status=store"), "https://s.test/en/Chartcatalogue/Index");
    EXPECT_EQ(nlohmann::json::parse(command("/dvcmd/unregisterdev?is_kordo=true"))["response"],
              "success");
    // The program still answers, and the client got one answer of each.
    EXPECT_EQ(redirectTo("/dvcmd/idxredir"), "mapStatus.html");
    // The core library answers in order: once the weather answer is here, the repeated
    // answers before it have been delivered (and dropped).
    ASSERT_TRUE(app.send({{"mid", "availweather"}}));
    // Any delete_old_charts_rsp found from here on would be one of the surplus answers.
    int answers = 0;
    for (const nlohmann::json& message : collectUntil(app, "availweather_rsp"))
        if (message.value("mid", "") == "delete_old_charts_rsp") ++answers;
    EXPECT_EQ(answers, 0);
}
