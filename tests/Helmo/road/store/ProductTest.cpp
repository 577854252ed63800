// Removing, enabling and disabling charts, SD programming and synchronisation, moves and
// the account follow-up of a map status, through the running program.
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "Drovane/Drovane.h"
#include "Drovane/Responses.h"
#include "core/ApplicationContext.h"
#include "StoreFixture.h"

namespace StoreTest {
namespace {

namespace Answers = Drovane::Responses;

// Hands a ready-made answer straight to the program's core library, so the listeners can be tested
// without a browser command or a catalogue entry leading up to it.
void post(Drovane::Response* answer) {
    ApplicationContext::getInstance().getDrovaneRoot().getDrovane()->postResponse(answer);
}

// Parses without exceptions: a body that is not JSON gives a discarded value, for which
// is_object() is false, so the test fails on its own check instead of by a throw.
Json parsed(const std::string& body) { return Json::parse(body, nullptr, false); }

// Restores the test catalogue however a test ends.
struct CatalogueErrors {
    explicit CatalogueErrors(const Json& errors) {
        RunningProgram::instance().writeCatalogue({{"errors", errors}});
    }
    // Runs on a failed ASSERT too, since that returns from the test body; the next test then finds
    // no injected errors.
    ~CatalogueErrors() { RunningProgram::instance().writeCatalogue(); }
};

// The removal is held until the connected client has let the chart go; only then are the
// files deleted and the browser answered.
TEST(RemoveCommand, WaitsForTheClientsThenRemovesAndAnswers) {
    const std::string file = RunningProgram::instance().downloadFolder() + "/BG1/world.bg";
    ASSERT_EQ(commandBody("/dvcmd/download?prod=BG1&delivery=download"), "{\"product\":\"BG1\"}");
    // The answer names only the product, so the installed file itself is awaited; without it there
    // would be nothing to remove.
    ASSERT_TRUE(ServerTest::waitFor([&] { return std::filesystem::exists(file); }));
    AppClient client;
    ASSERT_TRUE(client.waitGreeted());
    // The remove command blocks until the client confirms, so it needs a thread of its own while
    // this one plays the client.
    auto answer = std::async(std::launch::async, [] {
        return commandBody("/dvcmd/remove?prod=BG1&delivery=download");
    });
    const std::vector<Json> release = client.waitFor("release_prod");
    ASSERT_EQ(release.size(), 1u);
    EXPECT_EQ(release[0]["code"], "BG1");
    // Still no answer after 300 ms, with the file in place, shows that the release notice alone
    // does not start the deletion.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_TRUE(std::filesystem::exists(file));
    ASSERT_TRUE(client.send(R"({"mid":"release_prod_confirm"})"));
    // get() returns only with the browser's answer, so the check after it also proves that the
    // file was deleted before answering.
    EXPECT_EQ(answer.get(), "{\"product\":\"BG1\"}");
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(DisableCommand, AnswersAndTellsTheClientsUnlessTheProductGoesToACard) {
    AppClient client;
    ASSERT_TRUE(client.waitGreeted());
    EXPECT_EQ(commandBody("/dvcmd/disable?prod=P1&delivery=download&disbl=1"),
              "{\"product\":\"P1\",\"disabled\":\"1\"}");
    const std::vector<Json> released = client.waitFor("release_prod");
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0]["path"], "P1");
    EXPECT_EQ(released[0]["type"], "chart");

    EXPECT_EQ(commandBody("/dvcmd/disable?prod=P1&delivery=download&disbl=0"),
              "{\"product\":\"P1\",\"disabled\":\"0\"}");
    ASSERT_EQ(client.waitFor("add_prod").size(), 1u);

    EXPECT_EQ(commandBody("/dvcmd/disable?prod=P2&delivery=card_program&disbl=1"),
              "{\"product\":\"P2\",\"disabled\":\"1\"}");
    // A later notice arrives, the card product's did not.
    commandBody("/dvcmd/disable?prod=P1&delivery=download&disbl=0");
    // Messages pile up over the whole test: the first add_prod came from enabling P1 earlier, so
    // the later notice is number 2. release_prod stays at 1, from disabling P1, which shows that
    // P2 added none.
    ASSERT_EQ(client.waitFor("add_prod", 2).size(), 2u);
    EXPECT_EQ(client.messages("release_prod").size(), 1u);
}

// Programming the named card installs the product onto it (its files are copied there);
// the card's synchronisation then compares what the card holds with the product's files.
TEST(ProgramSDCommand, CopiesTheProductOntoTheNamedCardAndSyncComparesIt) {
    // The fixture lists this folder as a drive, and its path serves as the card's device id in the
    // commands and in the journal.
    const std::string card = RunningProgram::instance().cardRoot();
    const std::string sd = "&delivery=card_program&device_sd_id=" + card;
    const std::string onCard = card + "/P2/P2_a.crt";
    std::size_t before = journal().size();
    const Json answer = parsed(commandBody("/dvcmd/programsd?prod=P2" + sd));
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["code"], "P2");
    const std::vector<Json> installs = journalAfter(before, "Install");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0]["productIdentifier"],
              (Json{{"productCode", "P2"}, {"delivery", "card_program"}, {"sdDeviceId", card}}));
    EXPECT_EQ(installs[0]["automatic"], true);
    // The copy may finish after the command has answered. The error_code overload gives a huge
    // value instead of throwing while the file is missing, so polling continues until all 100
    // bytes of P2_a.crt are there.
    ASSERT_TRUE(ServerTest::waitFor([&] {
        std::error_code error;
        return std::filesystem::file_size(onCard, error) == 100u;
    }));

    const auto sync = [&](const std::string& target) { return parsed(commandBody(target)); };
    Json held = sync("/dvcmd/syncsd?username=u" + sd);
    EXPECT_EQ(held["prod_status"]["status"], "ready") << held;
    EXPECT_EQ(held["sync_needed"], "0");
    std::filesystem::resize_file(onCard, 10);  // the card's copy is no longer the product's
    held = sync("/dvcmd/syncsd?username=u" + sd);
    EXPECT_EQ(held["prod_status"]["status"], "sync_needed") << held;
    EXPECT_EQ(held["sync_needed"], "1");
    held = sync("/dvcmd/syncsd?username=u&delivery=card_program&device_sd_id=" +
                RunningProgram::instance().folder());
    EXPECT_EQ(held["globalError"]["code"], "directory_not_found") << held;

    // A failed synchronisation answer installs nothing.
    CatalogueErrors errors(Json{{"SyncSD", {{"code", "comm_error"}, {"descr", "offline"}}}});
    // Counted afresh, so that the Install journalled by the first programming is not found again.
    before = journal().size();
    const std::string failed = commandBody("/dvcmd/programsd?prod=P2" + sd);
    EXPECT_NE(failed.find("comm_error"), std::string::npos) << failed;
    commandBody("/dvcmd/resume?prod=marker");
    journalAfter(before, "Resume");
    // The marker's Resume is already in the journal, so an Install sent before it would be there
    // too; a timeout of 0 is enough to look.
    EXPECT_TRUE(journalAfter(before, "Install", 1, 0).empty());
}

// Two synchronisations wait at once; each browser request gets its own answer.
TEST(SyncSDCommand, EachWaitingRequestGetsItsOwnAnswer) {
    // Each command blocks its thread until answered, so two threads are needed to have both
    // requests open together.
    auto first = std::async(std::launch::async, [] {
        return commandBody("/dvcmd/syncsd?delivery=card_program&device_sd_id=SDA");
    });
    auto second = std::async(std::launch::async, [] {
        return commandBody("/dvcmd/syncsd?delivery=card_program&device_sd_id=SDB");
    });
    const std::string storeUrl =
        ApplicationContext::getInstance().getConfiguration().getValue("Settings", "store_url");
    for (auto* answer : {&first, &second}) {
        const std::string body = answer->get();
        const Json document = parsed(body);
        ASSERT_TRUE(document.is_object()) << body;
        EXPECT_NE(body.find("web_store_url"), std::string::npos) << body;
        EXPECT_NE(body.find(storeUrl), std::string::npos) << body;
    }
}

// The answers are posted directly and handled in order, so once move_ended has arrived, whatever
// M1 and M2 caused is there as well and add_prod can be read without waiting.
TEST(MoveNotices, StartEndAndMovedChart) {
    AppClient client;
    ASSERT_TRUE(client.waitGreeted());
    post(new Answers::MoveStatus(Kavel::EventIdentifier(), 1, "/new/charts"));
    post(new Answers::Move(Kavel::EventIdentifier(), Drovane::ProductIdentifier("M1", "download", ""),
                           "/new/charts/M1", "chart", Drovane::Error("comm_error", "")));
    post(new Answers::Move(Kavel::EventIdentifier(), Drovane::ProductIdentifier("M2", "download", ""),
                           "/new/charts/M2", "background_full"));
    post(new Answers::MoveStatus(Kavel::EventIdentifier(), 2, "/new/charts"));
    const std::vector<Json> moves = client.waitFor("movemessage", 2);
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[0]["notifycode"], "move_started");
    EXPECT_EQ(moves[0]["path"], "/new/charts");
    EXPECT_EQ(moves[1]["notifycode"], "move_ended");
    const std::vector<Json> added = client.messages("add_prod");
    ASSERT_EQ(added.size(), 1u);  // the chart, even with an error; not the background
    EXPECT_EQ(added[0]["code"], "M1");
}

// Two map status failures in sequence: auth_error_fb_expired keeps the token and sets
// preregistered, unknown_deviceid empties the token and sets notregistered. The second block
// starts from the state the first one leaves.
TEST(MapStatusAnswer, AccountErrorsChangeTheStoredAccount) {
    PersistentConfiguration& account =
        ApplicationContext::getInstance().getConfiguration().getPersistentConfiguration();
    AppClient client;
    ASSERT_TRUE(client.waitGreeted());
    {
        // A known token and status are set first, so the later checks can tell a kept value from a
        // cleared one.
        account.setToken("T-old");
        account.setStatus("configured");
        CatalogueErrors errors(Json{{"RemoteChartsStatus", {{"code", "auth_error_fb_expired"}}}});
        EXPECT_NE(commandBody("/dvcmd/mapstatus").find("auth_error_fb_expired"), std::string::npos);
        EXPECT_EQ(account.getStatus(), "preregistered");
        EXPECT_EQ(account.getToken(), "T-old");
    }
    {
        CatalogueErrors errors(Json{{"RemoteChartsStatus", {{"code", "unknown_deviceid"}}}});
        const std::string body = commandBody("/dvcmd/mapstatus");
        EXPECT_NE(body.find("unknown_deviceid"), std::string::npos) << body;
        EXPECT_EQ(account.getStatus(), "notregistered");
        EXPECT_EQ(account.getToken(), "");
        const std::vector<Json> notices = client.waitFor("param_rsp");
        // More than one notice may have come in; the last one tells the state the client is left
        // with.
        ASSERT_FALSE(notices.empty());
        EXPECT_EQ(notices.back()["name"], "accountconfigured");
        EXPECT_EQ(notices.back()["value"], "false");
        // Saved to the file as well.
        std::ifstream in(account.getPath());
        const Json stored = Json::parse(in, nullptr, false);
        EXPECT_EQ(stored["Account"]["status"], "notregistered");
    }
}

}  // namespace
}  // namespace StoreTest
