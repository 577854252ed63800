// The download and install chain through the running program: progress notices, automatic
// installation, the release of a chart installed over, follow-up requests after an
// installation, and the answers of the download and pause commands.
#include <filesystem>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "Drovane/Drovane.h"
#include "Drovane/Responses.h"
#include "Gondal/Win32Event.h"
#include "core/ApplicationContext.h"
#include "StoreFixture.h"

namespace StoreTest {
namespace {

namespace Answers = Drovane::Responses;
using Drovane::ProductIdentifier;

// Delivers an answer no request of the program asked for, as the core library does for
// work it starts itself.
void post(Drovane::Response* answer) {
    ApplicationContext::getInstance().getDrovaneRoot().getDrovane()->postResponse(answer);
}

// A core-library event, kept (like the core library keeps its own) until the process ends,
// so a listener may still be leaving signal() when the test's wait returns.
Gondal::Win32Event& coreEvent() {
    static std::vector<std::unique_ptr<Gondal::Win32Event>> events;
    events.emplace_back(new Gondal::Win32Event(true, false));
    return *events.back();
}

std::vector<Json> progressOf(const AppClient& client, const std::string& code) {
    std::vector<Json> found;
    for (const Json& message : client.messages("progress"))
        if (message["code"] == code) found.push_back(message);
    return found;
}

std::vector<Json> waitProgress(const AppClient& client, const std::string& code, std::size_t count) {
    std::vector<Json> found;
    ServerTest::waitFor([&] {
        found = progressOf(client, code);
        return found.size() >= count;
    });
    return found;
}

Json progress(const char* code, const char* status, const char* percent, const char* rate,
              const char* eta) {
    return {{"mid", "progress"}, {"code", code},   {"status", status},
            {"perc", percent},   {"trate", rate}, {"esttime", eta}};
}

// A browser download copies the files, announces progress, installs automatically and
// announces the chart; a second download of the installed chart waits until the client
// has let it go.
TEST(DownloadChain, DownloadsInstallsAndReleasesAnInstalledChart) {
    AppClient client;
    ASSERT_TRUE(client.waitGreeted());
    const std::size_t before = journal().size();
    EXPECT_EQ(commandBody("/dvcmd/download?prod=P1&delivery=download"), "{\"product\":\"P1\"}");

    std::vector<Json> notices = waitProgress(client, "P1", 4);
    ASSERT_EQ(notices.size(), 4u);
    EXPECT_EQ(notices[0], progress("P1", "downloading", "0", "0", "999999"));
    EXPECT_EQ(notices[1]["perc"], "60");
    EXPECT_EQ(notices[2]["perc"], "100");
    EXPECT_EQ(notices[3], progress("P1", "ready", "100", "0", "999999"));
    const std::vector<Json> added = client.waitFor("add_prod");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]["code"], "P1");
    EXPECT_EQ(added[0]["path"], "P1");
    EXPECT_TRUE(client.messages("release_prod").empty());  // a first installation
    EXPECT_EQ(std::filesystem::file_size(RunningProgram::instance().downloadFolder() + "/P1/P1_a.crt"),
              600u);
    const std::vector<Json> installs = journalAfter(before, "Install");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0]["productIdentifier"]["productCode"], "P1");
    EXPECT_EQ(installs[0]["automatic"], true);

    // Installing over it: the client is asked to let the chart go first.
    client.forget();
    EXPECT_EQ(commandBody("/dvcmd/download?prod=P1&delivery=download"), "{\"product\":\"P1\"}");
    const std::vector<Json> release = client.waitFor("release_prod");
    ASSERT_EQ(release.size(), 1u);
    EXPECT_EQ(release[0]["code"], "P1");
    // Held until the confirmation: the new files stay staged, and no chart is announced.
    const std::string staged = RunningProgram::instance().downloadFolder() + "/.download/P1";
    EXPECT_TRUE(std::filesystem::exists(staged));
    EXPECT_TRUE(client.messages("add_prod").empty());
    ASSERT_TRUE(client.send(R"({"mid":"release_prod_confirm"})"));
    EXPECT_EQ(client.waitFor("add_prod").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(staged));  // installed before it was announced
}

TEST(DownloadChain, PercentIsCountedFromTheLastDownloadInit) {
    AppClient client;
    ASSERT_TRUE(client.waitGreeted());
    const Kavel::EventIdentifier id;
    const ProductIdentifier q1("Q1", "download", "");
    post(new Answers::DownloadInit(id, q1, 1000, "downloading"));
    post(new Answers::DownloadProgress(id, q1, 250, 12, 30, "downloading"));
    post(new Answers::DownloadProgress(id, q1, 500, 14, 10, "downloading"));
    // An SD-card product is never announced; then a product of size 0 is complete at once.
    post(new Answers::DownloadInit(id, ProductIdentifier("Q2", "card_program", "SD1"), 10, "downloading"));
    post(new Answers::DownloadInit(id, ProductIdentifier("Q3", "download", ""), 0, "downloading"));
    ASSERT_EQ(waitProgress(client, "Q3", 1).size(), 1u);
    EXPECT_EQ(progressOf(client, "Q1"),
              (std::vector<Json>{progress("Q1", "downloading", "0", "0", "999999"),
                                 progress("Q1", "downloading", "25", "12", "30"),
                                 progress("Q1", "downloading", "75", "14", "10")}));
    EXPECT_TRUE(progressOf(client, "Q2").empty());
    EXPECT_EQ(progressOf(client, "Q3")[0]["perc"], "100");
}

struct EndCase {
    const char* code;        // product code (unique per case)
    const char* delivery;
    const char* programType;
    const char* error;
    const char* word;        // failure notice status; "" when none is expected
    bool installs;
};

class DownloadEnd : public ::testing::TestWithParam<EndCase> {};

// However a download ends, the core library's event is signalled.
TEST_P(DownloadEnd, AnnouncesFailuresInstallsSuccessesAndSignals) {
    const EndCase& c = GetParam();
    AppClient client;
    ASSERT_TRUE(client.waitGreeted());
    const std::size_t before = journal().size();
    Gondal::Win32Event& done = coreEvent();
    post(new Answers::Download(Kavel::EventIdentifier(), ProductIdentifier(c.code, c.delivery, ""),
                               c.programType, &done, Drovane::Error(c.error, "")));
    EXPECT_TRUE(done.wait(20000));
    if (*c.word) {
        const std::vector<Json> notices = waitProgress(client, c.code, 1);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0], progress(c.code, c.word, "0", "0", "999999"));
    }
    // A marker request shows that everything before it has been submitted.
    commandBody("/dvcmd/resume?prod=marker");
    journalAfter(before, "Resume");
    const std::vector<Json> installs = journalAfter(before, "Install", 1, 0);
    if (c.installs) {
        ASSERT_EQ(installs.size(), 1u);
        EXPECT_EQ(installs[0]["productIdentifier"]["productCode"], c.code);
    } else {
        EXPECT_TRUE(installs.empty());
    }
    if (!*c.word) {
        for (const Json& notice : progressOf(client, c.code)) EXPECT_EQ(notice["status"], "ready");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Store, DownloadEnd,
    ::testing::Values(EndCase{"E1", "download", "", "comm_error", "networkerror", false},
                      EndCase{"E2", "download", "", "md5_failure", "fileerror", false},
                      EndCase{"E3", "download", "", "no left space", "fileerror", false},
                      EndCase{"E4", "download", "", "bad_status", "paused", false},
                      EndCase{"E5", "card_program", "simple", "comm_error", "", false},
                      EndCase{"E6", "download", "", "success", "", true},
                      EndCase{"E7", "card_program", "simple", "success", "", true},
                      EndCase{"E8", "card_program", "complex", "success", "", false}),
    // Stable names: the default names print pointers, which differ from run to run.
    [](const ::testing::TestParamInfo<EndCase>& testInfo) { return std::string(testInfo.param.code); });

TEST(InstallChain, FirstInstallationIsReleasedAtOnce) {
    AppClient client;
    ASSERT_TRUE(client.waitGreeted());
    Gondal::Win32Event& release = coreEvent();
    post(new Answers::InstallInit(Kavel::EventIdentifier(), ProductIdentifier("F1", "download", ""),
                                  true, "chart", "F1", &release));
    EXPECT_TRUE(release.wait(20000));
    EXPECT_TRUE(client.messages("release_prod").empty());
}

TEST(InstallChain, BackgroundProductIsRecordedAndAnnounced) {
    AppClient client;
    ASSERT_TRUE(client.waitGreeted());
    post(new Answers::Install(Kavel::EventIdentifier(), ProductIdentifier("BGX", "download", ""),
                              "background_full", "/maps/bgx"));
    const std::vector<Json> added = client.waitFor("add_prod");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]["code"], "BGX");
    EXPECT_EQ(added[0]["type"], "background_full");
    EXPECT_EQ(progressOf(client, "BGX"), std::vector<Json>{progress("BGX", "ready", "100", "0", "999999")});
    EXPECT_EQ(ApplicationContext::getInstance().getBackgroundProduct().getPath(), "/maps/bgx");
}

TEST(InstallChain, FollowUpRequestsByTypeAndDelivery) {
    AppClient client;
    ASSERT_TRUE(client.waitGreeted());
    std::size_t before = journal().size();
    post(new Answers::Install(Kavel::EventIdentifier(), ProductIdentifier("A9", "download", ""),
                              "app_updater", "/opt/a9"));
    EXPECT_EQ(journalAfter(before, "LocalChartsStatus").size(), 1u);

    before = journal().size();
    const ProductIdentifier card("C7", "card_program", "SD1");
    post(new Answers::Install(Kavel::EventIdentifier(), card, "chart", "C7"));
    const std::vector<Json> sync = journalAfter(before, "SyncSD");
    ASSERT_EQ(sync.size(), 1u);
    EXPECT_EQ(sync[0]["productIdentifier"]["sdDeviceId"], "SD1");

    before = journal().size();
    post(new Answers::Install(Kavel::EventIdentifier(), card, "chart", "C7",
                              Drovane::Error("comm_error", "")));
    const std::vector<Json> restore = journalAfter(before, "RestoreSD");
    ASSERT_EQ(restore.size(), 1u);
    EXPECT_EQ(restore[0]["highPriority"], true);
    EXPECT_EQ(restore[0]["productIdentifier"]["productCode"], "C7");
    // SD-card products are never announced to client applications.
    EXPECT_TRUE(progressOf(client, "C7").empty());
}

TEST(PauseCommand, AnswersTheBrowserWithTheStatus) {
    EXPECT_EQ(commandBody("/dvcmd/pause?prod=P1&delivery=download"),
              "{\"product\":\"P1\",\"status\":\"paused\"}");
}

}  // namespace
}  // namespace StoreTest
