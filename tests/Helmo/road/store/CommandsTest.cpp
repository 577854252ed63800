// Browser commands and client messages of the chart store through the running program:
// which request reaches the core library with which fields, and that every command is
// answered.
#include <filesystem>

#include <gtest/gtest.h>

#include "StoreFixture.h"

namespace StoreTest {
namespace {

struct CommandCase {
    const char* target;
    const char* tag;
    Json fields;  // expected members of the journal entry
};

class CommandToRequest : public ::testing::TestWithParam<CommandCase> {};

Json product(const char* code, const char* delivery, const char* sd) {
    return {{"productCode", code}, {"delivery", delivery}, {"sdDeviceId", sd}};
}

TEST_P(CommandToRequest, SubmitsTheRequestAndAnswersTheBrowser) {
    const CommandCase& c = GetParam();
    const std::size_t before = journal().size();
    const std::string body = commandBody(c.target);
    EXPECT_FALSE(body.empty()) << c.target;
    EXPECT_EQ(body.find("bad_request"), std::string::npos) << body;
    const std::vector<Json> entries = journalAfter(before, c.tag);
    ASSERT_EQ(entries.size(), 1u) << c.target;
    for (const auto& field : c.fields.items())
        EXPECT_EQ(entries[0][field.key()], field.value()) << c.target << " " << field.key();
}

INSTANTIATE_TEST_SUITE_P(
    Store, CommandToRequest,
    ::testing::Values(
        CommandCase{"/dvcmd/mapstatus?mode=l&is_kordo=true&username=u&password=p",
                    "LocalChartsStatus", {{"kordo", true}}},
        CommandCase{"/dvcmd/mapstatus?mode=l&is_kordo=TRUE", "LocalChartsStatus", {{"kordo", false}}},
        CommandCase{"/dvcmd/mapstatus?mode=ls&device_sd_id=SD1", "LocalSDChartsStatus",
                    {{"sdDeviceId", "SD1"}}},
        CommandCase{"/dvcmd/mapstatus?mode=s&fsyn=1&device_sd_id=SD1", "SdCardChartsStatus",
                    {{"synchronize", true}, {"sdDeviceId", "SD1"}}},
        CommandCase{"/dvcmd/mapstatus?mode=s&fsyn=11", "SdCardChartsStatus", {{"synchronize", false}}},
        CommandCase{"/dvcmd/mapstatus?mode=L", "RemoteChartsStatus",
                    {{"synchronize", false}, {"kordo", false}}},
        CommandCase{"/dvcmd/mapstatus?mode=lx&fsyn=1&is_kordo=true", "RemoteChartsStatus",
                    {{"synchronize", true}, {"kordo", true}}},
        CommandCase{"/dvcmd/mapstatus", "RemoteChartsStatus", {{"synchronize", false}}},
        CommandCase{"/dvcmd/pause?prod=P1&delivery=download&device_sd_id=SD1", "UnscheduleDownload",
                    {{"productIdentifier", product("P1", "download", "SD1")}}},
        CommandCase{"/dvcmd/transportcard?prod=T1&delivery=card_program&device_sd_id=SD1&mode=m1"
                    "&progType=complex&is_kordo=true&username=u&password=p",
                    "ScheduleDownload",
                    {{"productIdentifier", product("T1", "card_program", "SD1")},
                     {"downloadMode", "m1"}, {"programType", "complex"}, {"kordo", true},
                     {"username", "***"}}},
        CommandCase{"/dvcmd/download?prod=X9&delivery=web&device_sd_id=SD1&is_kordo=True",
                    "ScheduleDownload",
                    {{"productIdentifier", product("X9", "web", "")}, {"kordo", false}}},
        CommandCase{"/dvcmd/disable?prod=P1&delivery=download&disbl=1", "ChartEnableDisable",
                    {{"productIdentifier", product("P1", "download", "")}, {"enable", false}}},
        CommandCase{"/dvcmd/disable?prod=P1&delivery=download&disbl=11", "ChartEnableDisable",
                    {{"enable", true}}},
        CommandCase{"/dvcmd/disable?prod=P1&delivery=download", "ChartEnableDisable",
                    {{"enable", true}}},
        CommandCase{"/dvcmd/resume?prod=X", "Resume", Json::object()},
        CommandCase{"/dvcmd/totalspacesd?username=u&password=p&delivery=card_program&device_sd_id=SD1",
                    "TotalSpaceSD",
                    {{"productIdentifier", product("", "card_program", "SD1")}, {"sdDeviceId", "SD1"}}},
        CommandCase{"/dvcmd/syncsd?username=u&password=p&delivery=card_program&device_sd_id=SD1",
                    "SyncSD",
                    {{"productIdentifier", product("", "card_program", "SD1")}, {"sdDeviceId", "SD1"}}}),
    // Stable names (the case's index and request tag): the default names print pointers.
    [](const ::testing::TestParamInfo<CommandCase>& testInfo) {
        return std::to_string(testInfo.index) + "_" + testInfo.param.tag;
    });

// A product command without a product submits nothing, and the browser is not left waiting.
TEST(ProductCommands, WithoutProductAreAnsweredAndSubmitNothing) {
    const std::size_t before = journal().size();
    for (const char* target : {"/dvcmd/pause?delivery=d1", "/dvcmd/download?delivery=d1",
                               "/dvcmd/transportcard", "/dvcmd/resume", "/dvcmd/remove",
                               "/dvcmd/disable?disbl=1"}) {
        EXPECT_NE(commandBody(target).find("\"bad_request\""), std::string::npos) << target;
    }
    // A later command still goes through, and it is the only new request.
    EXPECT_NE(commandBody("/dvcmd/resume?prod=P1").find("\"success\""), std::string::npos);
    const std::vector<Json> all = journal();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back()["tag"], "Resume");
}

// The SD-space request carries the browser request's identifier: its answer finds it. The
// size is the named card's; a card that is not inserted is an error.
TEST(ProductCommands, SdSpaceIsAnsweredByItsOwnIdentifierFromTheNamedCard) {
    const std::size_t before = journal().size();
    const std::string card = RunningProgram::instance().cardRoot();
    const std::string body = commandBody("/dvcmd/totalspacesd?username=u%40x&delivery=card_program"
                                         "&device_sd_id=" + card);
    const Json answer = Json::parse(body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << body;
    EXPECT_EQ(answer["name"], "u@x");
    EXPECT_EQ(answer["globalError"]["code"], "success");
    EXPECT_EQ(answer["total_size_sd"], std::to_string(std::filesystem::space(card).capacity));
    const std::vector<Json> entries = journalAfter(before, "TotalSpaceSD");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["username"], "***");

    const Json missing = Json::parse(commandBody("/dvcmd/totalspacesd?delivery=card_program&device_sd_id=" +
                                                 RunningProgram::instance().folder()), nullptr, false);
    ASSERT_TRUE(missing.is_object());
    EXPECT_EQ(missing["globalError"]["code"], "directory_not_found");
    EXPECT_EQ(missing["total_size_sd"], "0");
}

// User names and passwords of the commands reach no log line.
TEST(ProductCommands, AccountTextsAreNeverLogged) {
    ServerTest::LogCapture log(1);
    for (const char* target :
         {"/dvcmd/mapstatus?mode=l&is_kordo=true&username=Usr-9f2&password=Pwd-7c1",
          "/dvcmd/mapstatus?mode=x&is_kordo=true&username=Usr-9f2&password=Pwd-7c1",
          "/dvcmd/download?prod=X9&delivery=d&username=Usr-9f2&password=Pwd-7c1",
          "/dvcmd/syncsd?delivery=card_program&username=Usr-9f2&password=Pwd-7c1",
          "/dvcmd/totalspacesd?delivery=card_program&username=Usr-9f2&password=Pwd-7c1"}) {
        EXPECT_FALSE(commandBody(target).empty()) << target;
    }
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("Pwd-7c1"), std::string::npos) << line;
        EXPECT_EQ(line.find("Usr-9f2"), std::string::npos) << line;
    }
    EXPECT_TRUE(log.contains("MapStatus Web Request: mode = x"));
}

TEST(ClientMessages, DownloadPausesOrSchedulesWithoutRouting) {
    AppClient client;
    ASSERT_TRUE(client.waitGreeted());
    ServerTest::LogCapture log(3);
    struct Case {
        const char* message;
        const char* tag;
    } cases[] = {
        {R"({"mid":"download","action":"pause","code":"C1","delivery":"d1"})", "UnscheduleDownload"},
        {R"({"mid":"download","action":"resume","code":"C1","delivery":"d1"})", "ScheduleDownload"},
        {R"({"mid":"download","code":"C1","delivery":"d1"})", "ScheduleDownload"},
    };
    for (const Case& c : cases) {
        const std::size_t before = journal().size();
        ASSERT_TRUE(client.send(c.message));
        const std::vector<Json> entries = journalAfter(before, c.tag);
        ASSERT_EQ(entries.size(), 1u) << c.message;
        EXPECT_EQ(entries[0]["productIdentifier"], product("C1", "d1", "")) << c.message;
    }
    // Their answers find no browser request (C1 is not in the catalogue: no download follows).
    EXPECT_TRUE(ServerTest::waitFor([&] {
        return log.contains("Download paused by an external application, not by WEB");
    }));
}

// Members of the wrong kind neither end the connection nor the program.
TEST(ClientMessages, MalformedDownloadMessageIsHarmless) {
    AppClient client;
    ASSERT_TRUE(client.waitGreeted());
    ASSERT_TRUE(client.send(R"({"mid":"download","action":5,"code":["x"],"delivery":{}})"));
    ASSERT_TRUE(client.send(R"({"mid":"availprods"})"));
    EXPECT_EQ(client.waitFor("availprods_rsp").size(), 1u);
}

TEST(ClientMessages, AvailableProductsGoOnlyToTheAskingClient) {
    AppClient asking;
    AppClient other;
    ASSERT_TRUE(asking.waitGreeted());
    ASSERT_TRUE(other.waitGreeted());
    ASSERT_TRUE(asking.send(R"({"mid":"availprods"})"));
    const std::vector<Json> answers = asking.waitFor("availprods_rsp");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["productCount"], "6");
    EXPECT_EQ(answers[0]["localMode"], "1");
    // A later broadcast reaches the other client, so it would have had the answer by now.
    ASSERT_TRUE(asking.send(R"({"mid":"checkupdates"})"));
    EXPECT_FALSE(other.waitFor("updates").empty());
    EXPECT_TRUE(other.messages("availprods_rsp").empty());
    // Local mode sends no update count; the store check does (the updater's own check at
    // start too, when its answer comes after the clients were greeted). The broadcast
    // reaches the two clients in no fixed order: wait for the asking client's own copy.
    const std::vector<Json> updates = asking.waitFor("updates");
    ASSERT_FALSE(updates.empty());
    for (const Json& update : updates) EXPECT_EQ(update["count"], "6");
}

TEST(ClientMessages, ReadyApplicationUpdatesAreAnnouncedBeforeTheAnswer) {
    AppClient client;
    ASSERT_TRUE(client.waitGreeted());
    const std::string body = commandBody("/dvcmd/mapstatus?mode=x");
    const Json answer = Json::parse(body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << body;
    EXPECT_EQ(answer["productCount"], "6");
    EXPECT_FALSE(answer.contains("mid"));
    // The updater's own check at start announces it too when its answer comes after the
    // client was greeted (on a slow machine): every notice is this update.
    const std::vector<Json> notices = client.waitFor("appupdateavailable");
    ASSERT_FALSE(notices.empty());
    for (const Json& notice : notices) {
        EXPECT_EQ(notice["path"], "/opt/viewer-setup");
        EXPECT_EQ(notice["description"], "Viewer 2.0");
    }
}

}  // namespace
}  // namespace StoreTest
