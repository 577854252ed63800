// The simulated store: accounts of the catalogue decide the settings answer, the applied
// settings reach the plug-in's context, and the catalogue's products fill the map status.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "Drovane/Drovane.h"
#include "Drovane/DrovaneContext.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Gondal/Win32Event.h"
#include "TestSupport.h"

namespace {

using DrovaneTest::Recorder;
using DrovaneTest::ScopedEnv;
using DrovaneTest::TempFolder;
namespace Requests = Drovane::Requests;
namespace Responses = Drovane::Responses;

// Gives each test a temporary store folder with a catalogue and a few real files, and points the
// environment at it. The account file ends up in the same folder, so accounts made in one test are
// not seen by the next. A test may overwrite the catalogue to change what the store answers.
class DrovaneStore : public ::testing::Test {
protected:
    // Runs after the members are built, so the folder already exists here. Each stream is a
    // temporary that closes at the end of its statement, which means the files are complete before
    // a test starts a hub.
    void SetUp() override {
        std::ofstream(folder.path() + "/catalogue.json") << R"({
          "accounts": [{"user": "alice@example.org", "password": "S3cret!", "token": "T-alice"}],
          "background": {"code": "BG9", "path": "BG9/bg.bin"},
          "products": [
            {"code": "C1", "name": "Coast", "type": "chart", "delivery": "download", "status": "ready", "path": "C1"},
            {"code": "U1", "name": "App", "type": "app_updater", "delivery": "download", "status": "ready", "path": "U1/setup"},
            {"code": "D1", "name": "Delta", "type": "chart", "delivery": "download", "status": "available", "path": "D1",
             "files": ["D1/a.crt", "D1/sub/b.crt"]},
            {"code": "X1", "name": "Escape", "type": "chart", "delivery": "download", "status": "available", "path": "X1",
             "files": ["../outside.crt"]}
          ]})";
        // The folders must come first, since opening a stream does not create them. The two files
        // hold 10 and 5 bytes, the source of the sizes 15, 10 and 5 that the download test
        // expects.
        std::filesystem::create_directories(folder.path() + "/files/D1/sub");
        std::ofstream(folder.path() + "/files/D1/a.crt") << "0123456789";
        std::ofstream(folder.path() + "/files/D1/sub/b.crt") << "abcde";
        // This file sits beside the files folder, exactly where X1's "../outside.crt" leads from
        // inside it. It has to exist, or a refusal could not be told from a file that is simply
        // missing.
        std::ofstream(folder.path() + "/outside.crt") << "must not be copied";
    }

    // Builds a complete settings request of which only the user and password vary. Tests that need
    // another device or chart folder call init() again on the result and so replace all the
    // values.
    Requests::ApplySettings settings(const std::string& user, const std::string& password) {
        Requests::ApplySettings request;
        request.getSettings().init(user, password, "dev-7", "windows", "6.1", "desktop", "", "pc-7",
                                   "/data", "/charts/CHARTS", "", "", "", true, "2.27.0.26",
                                   Drovane::AppInformation());
        return request;
    }

    // Declared before the two variables because their initialisers use its path, and members are
    // built in order of declaration. They are destroyed in reverse, so the folder outlives both.
    TempFolder folder;
    ScopedEnv storeDir{"DROVANE_STORE_DIR", folder.path()};
    ScopedEnv dataDir{"PROGRAMDATA", folder.path()};  // the store keeps its accounts there
};

// The same hub gets a right password, a wrong one and no user at all, and the answers must come
// back in that order.
TEST_F(DrovaneStore, SettingsAnswerFollowsTheCatalogueAccounts) {
    Drovane::Drovane hub;
    Recorder recorder("Settings", [](const Drovane::Response& r) {
        // The cast is unchecked and holds because this recorder is bound to the ApplySettings tag
        // alone.
        return static_cast<const Responses::ApplySettings&>(r).getToken();
    });
    hub.addListener(Responses::ApplySettings::getTag(), &recorder);
    hub.submit(settings("alice@example.org", "S3cret!"));
    hub.submit(settings("alice@example.org", "wrong"));
    // An empty user is no failed sign-in. The settings are accepted with success, and the token
    // stays empty.
    hub.submit(settings("", ""));
    ASSERT_TRUE(recorder.waitFor(3));
    const auto got = recorder.received();
    EXPECT_EQ("success", got[0].errorCode);
    EXPECT_EQ("T-alice", got[0].detail);
    EXPECT_EQ("auth_error_invalid_credentials", got[1].errorCode);
    EXPECT_EQ("success", got[2].errorCode);
    EXPECT_EQ("", got[2].detail);
    hub.shutdown();

    // The context is a single shared object and still has the applied settings after the hub has
    // shut down. Access goes between acquire() and release(), and the settings are copied in
    // between, so the checks below need no hold on it.
    Drovane::DrovaneContext& context = Drovane::DrovaneContext::instance();
    context.acquire();
    const Drovane::DrovaneSettings applied = context.getSettings();
    context.release();
    EXPECT_EQ("pc-7", applied.getDeviceName());
    EXPECT_EQ("/charts/CHARTS", applied.getDownloadChartPath());
}

// Accounts made here: a token belongs to one account on one device, a registration gives
// the signed-in account's token, and an unregistration ends it.
TEST_F(DrovaneStore, TokensBelongToOneAccountOnOneDeviceUntilUnregistered) {
    // Each step depends on who is signed in, and on which device, after the step before it. The
    // requests must therefore stay in this order, and the numbers beside them are indexes into the
    // recorded answers.
    Drovane::Drovane hub;
    // The return type is spelled out because the branches return different types, a token in some
    // and a literal in the last, from which the compiler could not deduce one.
    Recorder recorder("Tokens", [](const Drovane::Response& r) -> std::string {
        if (auto* made = dynamic_cast<const Responses::CreateAccount*>(&r)) return made->getToken();
        if (auto* applied = dynamic_cast<const Responses::ApplySettings*>(&r)) return applied->getToken();
        if (auto* registered = dynamic_cast<const Responses::RegisterDevice*>(&r)) return registered->getToken();
        return "";
    });
    for (const char* tag : {"CreateAccount", "ApplySettings", "RegisterDevice", "UnRegisterDevice"})
        hub.addListener(tag, &recorder);
    // Starts from the fixture's settings and runs init() again to put in the device, since the
    // helper itself uses a fixed one.
    auto onDevice = [this](const char* user, const char* device) {
        Requests::ApplySettings apply = settings(user, "pw");
        apply.getSettings().init(user, "pw", device, "windows", "6.1", "desktop", "", "pc", "/data", "/charts", "",
                                 "", "", false, "2.27.0.26", Drovane::AppInformation());
        return apply;
    };
    // Answer 0. It signs nobody in but tells the store the device. CreateAccount carries no device
    // of its own here, so this is what ties bob's first token to dev-1.
    hub.submit(onDevice("", "dev-1"));
    Requests::CreateAccount create;
    create.setUsername("bob@x.org");
    create.setPassword("pw");
    hub.submit(create);                                // 1: made on dev-1
    hub.submit(onDevice("bob@x.org", "dev-1"));        // 2: same token
    hub.submit(onDevice("bob@x.org", "dev-2"));        // 3: another device, another token
    hub.submit(Requests::RegisterDevice());            // 4: dev-2's token
    hub.submit(Requests::UnRegisterDevice());          // 5
    hub.submit(Requests::RegisterDevice());            // 6: nobody signed in
    hub.submit(onDevice("bob@x.org", "dev-2"));        // 7: a new token for dev-2
    ASSERT_TRUE(recorder.waitFor(8));
    const auto got = recorder.received();
    EXPECT_FALSE(got[1].detail.empty());
    // Creating the account and then applying settings on the same device gives the same token, so
    // applying settings does not replace a token that exists.
    EXPECT_EQ(got[1].detail, got[2].detail);
    EXPECT_NE(got[2].detail, got[3].detail);
    // RegisterDevice carries no name at all, yet returns dev-2's token, because it acts on the
    // account and device of the last settings applied.
    EXPECT_EQ(got[3].detail, got[4].detail);
    EXPECT_EQ("success", got[5].errorCode);
    // The unregistration before it also signed the account out, so a registration has no account
    // to work for and answers with an error and an empty token.
    EXPECT_EQ("auth_error", got[6].errorCode);
    EXPECT_EQ("", got[6].detail);
    EXPECT_FALSE(got[7].detail.empty());
    // The old dev-2 token was ended for good. Signing in again on that device succeeds but must
    // not bring it back.
    EXPECT_NE(got[3].detail, got[7].detail);
    hub.shutdown();
}

// A user name the account file cannot hold (not UTF-8) is refused with its own reason;
// the file keeps the other accounts and no temporary file is left beside it.
TEST_F(DrovaneStore, AnAccountTheFileCannotHoldIsRefusedAndTheFileKept) {
    Drovane::Drovane hub;
    Recorder recorder("Accounts", [](const Drovane::Response& r) -> std::string {
        auto* made = dynamic_cast<const Responses::CreateAccount*>(&r);
        return made ? made->getUsername() : "";
    });
    hub.addListener("CreateAccount", &recorder);
    // The bytes FF and FE cannot occur in UTF-8. The literal is split because a hex escape takes
    // in every hex digit that follows, and the letter b is one. Carol comes after the refused name
    // to show that the refusal does not spoil later writes.
    for (const char* user : {"bob@x.org", "b\xFF\xFE" "b", "carol@x.org"}) {
        Requests::CreateAccount create;
        create.setUsername(user);
        create.setPassword("pw");
        hub.submit(create);
    }
    ASSERT_TRUE(recorder.waitFor(3));
    const auto got = recorder.received();
    EXPECT_EQ("success", got[0].errorCode);
    // The refusal concerns this one request; the answers before and after it are successes.
    EXPECT_EQ("auth_error_invalid_credentials", got[1].errorCode);
    EXPECT_EQ("success", got[2].errorCode);
    hub.shutdown();

    // Stays empty if no account file turns up, and then both searches at the end fail, so a
    // missing file cannot pass unnoticed.
    std::string kept;
    // The whole tree is walked, as the test does not fix where under the data folder the store
    // puts its file. The hub is already shut down, so no write is under way.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(std::string::npos, name.find(".tmp")) << entry.path();
        if (name == "accounts.json") {
            std::ifstream in(entry.path());
            kept.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    // Bob was written before the refused account and carol after it. Finding both shows that the
    // file was neither emptied nor left at its earlier state.
    EXPECT_NE(std::string::npos, kept.find("bob@x.org"));
    EXPECT_NE(std::string::npos, kept.find("carol@x.org"));
}

TEST_F(DrovaneStore, InitNamesTheBackgroundAndMapStatusListsTheProducts) {
    Drovane::Drovane hub;
    // Turns either kind of answer into one line: the background's code and path for Init, or the
    // mode followed by each product as code:type for MapStatus.
    Recorder recorder("Store", [](const Drovane::Response& r) -> std::string {
        if (auto* init = dynamic_cast<const Responses::Init*>(&r))
            return init->getBgProduct().getProductCode() + " " + init->getBackgroundPath();
        if (auto* status = dynamic_cast<const Responses::MapStatus*>(&r)) {
            std::string text = status->isLocalMode() ? "local" : "remote";
            for (std::size_t i = 0; i < status->getProductCount(); ++i)
                text += " " + status->getProduct(i).getCode() + ":" + status->getProduct(i).getType();
            return text;
        }
        return "";
    });
    hub.addListener(Responses::Init::getTag(), &recorder);
    hub.addListener(Responses::MapStatus::getTag(), &recorder);
    hub.submit(Requests::Init());
    // Local and remote status requests are both answered with MapStatus. The two can be told apart
    // by isLocalMode(), which the text shows as its first word.
    hub.submit(Requests::LocalChartsStatus());
    hub.submit(Requests::RemoteChartsStatus());
    ASSERT_TRUE(recorder.waitFor(3));
    const auto got = recorder.received();
    EXPECT_EQ("BG9 BG9/bg.bin", got[0].detail);
    // All four products are listed in catalogue order, whatever their status, so "available" ones
    // appear in the local list as well.
    EXPECT_EQ("local C1:chart U1:app_updater D1:chart X1:chart", got[1].detail);
    EXPECT_EQ("remote C1:chart U1:app_updater D1:chart X1:chart", got[2].detail);
    EXPECT_EQ(Responses::MapStatus::ProductInfo::TYPE_APP_UPDATER, "app_updater");
    hub.shutdown();

    // The products also reach the shared context and stay there after the shutdown. They are
    // counted and read within one acquire() and release(), so both values belong to the same
    // state.
    Drovane::DrovaneContext& context = Drovane::DrovaneContext::instance();
    context.acquire();
    const std::size_t products = context.products(Drovane::DrovaneContext::ROLE_PLUGIN);
    const std::string type = context.getProductInfo(Drovane::DrovaneContext::ROLE_PLUGIN, 0).getProductType();
    context.release();
    EXPECT_EQ(4u, products);
    // Product 0 is the first of the catalogue, C1, whose type is "chart".
    EXPECT_EQ("chart", type);
}

// Twenty requests go in and eighteen answers must come out. The two dealer requests are answered
// under none of the bound tags, and each of the others gets an answer with the tag at the same
// position in the table.
TEST_F(DrovaneStore, EveryOtherRequestGetsItsAnswerKindAndDealerNoticesNone) {
    // No card plug-in: the dealer clean-up would have it ask for removals.
    ScopedEnv noPlugin{"DROVANE_PLUGIN_PATH", folder.path() + "/none.so"};
    Recorder recorder;  // outlives the hub, also when an assertion ends the test early
    Drovane::Drovane hub;
    // The order must match the submit calls below, since answers are compared by index. Moving one
    // means moving the other.
    const char* tags[] = {"CreateAccount", "RegisterDevice", "UnRegisterDevice", "RegisterApplication",
                          "ChartEnableDisable", "RemoveChart", "UnscheduleDownload", "ScheduleDownload",
                          "Install", "SyncSD", "RestoreSD", "TotalSpaceSD", "RegisterChart",
                          "RestoreApplePurchases", "VoucherOps", "DownloadWeatherData", "DeleteOldCharts",
                          "Resume"};
    for (const char* tag : tags) hub.addListener(tag, &recorder);

    Requests::ChartEnableDisable disable;
    disable.setProductIdentifier(Drovane::ProductIdentifier("C1", "download", ""));
    Requests::SyncSD sync;
    sync.setProductIdentifier(Drovane::ProductIdentifier("C1", "card_program", "SD1"));
    // The dealer requests go first, so an answer of theirs under a bound tag would shift all the
    // later ones and fail the comparison, not just the count.
    hub.submit(Requests::SignalDealerOperationStatus());
    hub.submit(Requests::DealerAccountCleanup());
    // Most requests are sent with default fields. The loop below looks at the kind of answer and
    // leaves its error code open.
    hub.submit(Requests::CreateAccount());
    hub.submit(Requests::RegisterDevice());
    hub.submit(Requests::UnRegisterDevice());
    hub.submit(Requests::RegisterApplication());
    hub.submit(disable);
    hub.submit(Requests::RemoveChart());
    hub.submit(Requests::UnscheduleDownload());
    hub.submit(Requests::ScheduleDownload());
    hub.submit(Requests::Install());
    hub.submit(sync);
    hub.submit(Requests::RestoreSD());
    hub.submit(Requests::TotalSpaceSD());
    hub.submit(Requests::RegisterChart());
    hub.submit(Requests::RestoreApplePurchases());
    hub.submit(Requests::VoucherOps());
    hub.submit(Requests::DownloadWeatherData());
    hub.submit(Requests::DeleteOldCharts());
    hub.submit(Requests::Resume());
    ASSERT_TRUE(recorder.waitFor(18));
    const auto got = recorder.received();
    // waitFor() returns once enough answers are there; this adds that there are no more than
    // eighteen. It must also hold before the loop indexes them.
    ASSERT_EQ(18u, got.size());
    for (std::size_t i = 0; i < 18; ++i) EXPECT_EQ(tags[i], got[i].tag);
    EXPECT_EQ("success", got[4].errorCode);  // C1 is in the catalogue
    hub.shutdown();
}

// Signals the release events and download events it sees, as the main program does.
std::string releaseAndDescribe(const Drovane::Response& r) {
    if (auto* init = dynamic_cast<const Responses::InstallInit*>(&r)) {
        // The store waits for this signal before it goes on with the installation. Without it the
        // Install answer would not follow.
        init->getReleaseEvent()->signal();
        return std::string("first ") + (init->isFirstInstallation() ? "yes" : "no");
    }
    if (auto* init = dynamic_cast<const Responses::RemoveInitChart*>(&r)) {
        // The same handshake before a removal: the listener lets go of the chart first, and the
        // files are deleted after that.
        init->getReleaseEvent()->signal();
        return init->getCodeName();
    }
    if (auto* download = dynamic_cast<const Responses::Download*>(&r)) {
        // A Download answer may come without an event, so the pointer is tested before use.
        if (download->getEvent()) download->getEvent()->signal();
        return download->getEvent() ? "event" : "no event";
    }
    if (auto* init = dynamic_cast<const Responses::DownloadInit*>(&r)) return std::to_string(init->getProductSize());
    if (auto* progress = dynamic_cast<const Responses::DownloadProgress*>(&r))
        return std::to_string(progress->getBytes());
    return "";
}

// A full round with real files: download, install, remove, then an install that must fail because
// the removal took the files away. The listener signals every event at once, so the chain runs
// through without outside help.
TEST_F(DrovaneStore, DownloadInstallAndRemoveMoveRealFiles) {
    Drovane::Drovane hub;
    Recorder recorder("Chain", releaseAndDescribe);
    for (const char* tag : {"ScheduleDownload", "DownloadInit", "DownloadProgress", "Download", "InstallInit",
                            "Install", "RemoveInitChart", "RemoveChart", "ApplySettings"})
        hub.addListener(tag, &recorder);
    // A chart folder inside the temporary folder replaces the fixture's "/charts", so that
    // installed files land where the test can read them and the clean-up reaches them.
    const std::string charts = folder.path() + "/charts";
    Requests::ApplySettings apply = settings("", "");
    apply.getSettings().init("", "", "dev", "windows", "6.1", "desktop", "", "pc", "/data", charts, "", "", "",
                             false, "2.27.0.26", Drovane::AppInformation());
    const Drovane::ProductIdentifier d1("D1", "download", "");
    Requests::ScheduleDownload schedule;
    schedule.setProductIdentifier(d1);
    Requests::Install install;
    install.setProductIdentifier(d1);
    install.setAutomatic(true);
    Requests::RemoveChart remove;
    remove.setProductIdentifier(d1);
    // The settings go first, because the installation needs the chart folder they carry.
    hub.submit(apply);
    hub.submit(schedule);
    hub.submit(install);
    // Eight answers: one for the settings, five for the download (its acceptance, Init, two
    // Progress, Download) and two for the installation. Waiting here matters, since the files must
    // be checked before the removal is sent.
    ASSERT_TRUE(recorder.waitFor(8));
    EXPECT_EQ("0123456789", DrovaneTest::readFile(charts + "/D1/a.crt"));
    // The file in the sub folder must keep its place relative to the product.
    EXPECT_EQ("abcde", DrovaneTest::readFile(charts + "/D1/sub/b.crt"));
    hub.submit(remove);
    // The same object is submitted again, so both runs of the installation carry the same
    // identifier in the table below.
    hub.submit(install);
    ASSERT_TRUE(recorder.waitFor(12));
    const auto got = recorder.received();
    // Here progress counts per file, 10 then 5, and not as a running sum; together they give the
    // 15 announced by DownloadInit. All answers of a download carry the identifier of the
    // ScheduleDownload request. The second InstallInit says "first yes" again, because after the
    // removal the product counts as not installed.
    const struct {
        const char* tag;
        const char* detail;
        unsigned long id;
    } expected[] = {
        {"ApplySettings", "", apply.getID().getValue()},
        {"ScheduleDownload", "", schedule.getID().getValue()},
        {"DownloadInit", "15", schedule.getID().getValue()},
        {"DownloadProgress", "10", schedule.getID().getValue()},
        {"DownloadProgress", "5", schedule.getID().getValue()},
        {"Download", "event", schedule.getID().getValue()},
        {"InstallInit", "first yes", install.getID().getValue()},
        {"Install", "", install.getID().getValue()},
        {"RemoveInitChart", "D1", remove.getID().getValue()},
        {"RemoveChart", "", remove.getID().getValue()},
        {"InstallInit", "first yes", install.getID().getValue()},
        {"Install", "", install.getID().getValue()},
    };
    for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(expected[i].tag, got[i].tag) << i;
        EXPECT_EQ(expected[i].detail, got[i].detail) << i;
        EXPECT_EQ(expected[i].id, got[i].id) << i;
    }
    // Index 9 is RemoveChart and index 11 the last Install. The failure shows up in that final
    // answer; the InstallInit before it was still sent.
    EXPECT_EQ("success", got[9].errorCode);
    EXPECT_FALSE(std::filesystem::exists(charts + "/D1/a.crt"));
    EXPECT_EQ("file_not_found", got[11].errorCode);  // removed files are no longer there to install
    hub.shutdown();
}

// X1 lists a file that climbs out of the store's file folder. The file does exist there, so
// "file_not_found" shows that the path was refused and not that nothing was found.
TEST_F(DrovaneStore, CatalogueFilesOutsideTheStoreAreRefused) {
    Drovane::Drovane hub;
    Recorder recorder;
    hub.addListener("Download", &recorder);
    Requests::ApplySettings apply = settings("", "");
    apply.getSettings().init("", "", "dev", "windows", "6.1", "desktop", "", "pc", "/data",
                             folder.path() + "/charts", "", "", "", false, "2.27.0.26", Drovane::AppInformation());
    Requests::ScheduleDownload schedule;
    schedule.setProductIdentifier(Drovane::ProductIdentifier("X1", "download", ""));
    hub.submit(apply);
    hub.submit(schedule);
    // Only Download is bound, so the answers to the settings and the scheduling are not counted
    // and the refusal is answer 0.
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ("file_not_found", recorder.received()[0].errorCode);
    // No partial copy may be left behind under the name the climbing path would lead to.
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "/outside.crt.part"));
    hub.shutdown();
}

// The same hub is asked before and after the catalogue changes, so a store that read the file once
// and kept it would fail here.
TEST_F(DrovaneStore, CatalogueIsReadForEveryRequestAndCanForceErrors) {
    Drovane::Drovane hub;
    Recorder recorder;
    hub.addListener("MapStatus", &recorder);
    hub.submit(Requests::RemoteChartsStatus());
    // The first answer must be in before the file is replaced; otherwise the first request might
    // already see the new catalogue.
    ASSERT_TRUE(recorder.waitFor(1));
    // This replaces the whole file, products included. Errors are keyed by the request's tag, not
    // the answer's.
    std::ofstream(folder.path() + "/catalogue.json")
        << R"({"errors": {"RemoteChartsStatus": {"code": "unknown_deviceid", "descr": "Unknown device"}}})";
    hub.submit(Requests::RemoteChartsStatus());
    hub.submit(Requests::LocalChartsStatus());
    ASSERT_TRUE(recorder.waitFor(3));
    const auto got = recorder.received();
    EXPECT_EQ("success", got[0].errorCode);
    EXPECT_EQ("unknown_deviceid", got[1].errorCode);
    // LocalChartsStatus is answered with MapStatus too, yet stays a success, since the forced
    // error names the remote request only.
    EXPECT_EQ("success", got[2].errorCode);
    hub.shutdown();
}

// After its normal answer to Init, the store sends the answers listed in the catalogue under that
// request's name, in their order. An entry with an unknown tag is skipped and an unknown field
// ignored, and neither stops the entries that follow.
TEST_F(DrovaneStore, CatalogueScriptsAnswersAfterARequest) {
    std::ofstream(folder.path() + "/catalogue.json") << R"({"after": {"Init": [
        {"tag": "SystemStatus", "fields": {"systemStatus": "online"}},
        {"tag": "Bogus"},
        {"tag": "MoveStatus", "id": 0, "fields": {"status": 1, "path": "/charts", "unknown": true}},
        {"tag": "Move", "fields": {"productIdentifier": {"productCode": "C1", "delivery": "download"},
                                   "path": "C1", "productType": "chart", "error": {"code": "comm_error"}}}]}})";
    Drovane::Drovane hub;
    Recorder recorder("Scripted", [](const Drovane::Response& r) -> std::string {
        if (auto* status = dynamic_cast<const Responses::SystemStatus*>(&r)) return status->getSystemStatus();
        if (auto* move = dynamic_cast<const Responses::MoveStatus*>(&r))
            return std::to_string(move->getStatus()) + " " + move->getPath();
        if (auto* move = dynamic_cast<const Responses::Move*>(&r))
            return move->getCodeName() + " " + move->getPath() + " " + move->getProductType();
        return "";
    });
    for (const char* tag : {"Init", "SystemStatus", "MoveStatus", "Move"}) hub.addListener(tag, &recorder);
    Requests::Init init;
    hub.submit(init);
    // Init itself and three of the four scripted answers; the "Bogus" entry produces none.
    ASSERT_TRUE(recorder.waitFor(4));
    const auto got = recorder.received();
    EXPECT_EQ("Init", got[0].tag);
    EXPECT_EQ("online", got[1].detail);
    // An entry without an id takes the identifier of the request that set off the script.
    EXPECT_EQ(init.getID().getValue(), got[1].id);
    EXPECT_EQ("1 /charts", got[2].detail);
    // An id of 0 written in the entry is used as given and is not treated as missing.
    EXPECT_EQ(0u, got[2].id);
    // Code name and path are both "C1" and the type is "chart". The code name comes from the
    // nested productIdentifier object, so nested fields are read too.
    EXPECT_EQ("C1 C1 chart", got[3].detail);
    // The error entry gives only a code; the description may be left out.
    EXPECT_EQ("comm_error", got[3].errorCode);
    hub.shutdown();
}

// A release that never comes must not hold up the shutdown.
TEST_F(DrovaneStore, ShutdownEndsAWaitForARelease) {
    Drovane::Drovane hub;
    Recorder silent;  // bound to InstallInit, never signals
    hub.addListener("InstallInit", &silent);
    Requests::Install install;
    install.setProductIdentifier(Drovane::ProductIdentifier("C1", "download", ""));
    hub.submit(install);
    // Once InstallInit has arrived, the store has begun the step that needs a release. Shutting
    // down earlier might end the request before there is a wait to break off.
    ASSERT_TRUE(silent.waitFor(1));
    // A steady clock is used because a change of the system time during the test must not alter
    // the measured span.
    const auto before = std::chrono::steady_clock::now();
    hub.shutdown();
    // The limit is loose so that a slow machine still passes. It is there to catch a shutdown that
    // sits out the wait for a release.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
}

}  // namespace
