// The simulated store: accounts of the catalogue decide the settings answer, the applied
// settings reach the plug-in's context, and the catalogue's products fill the map status.
#include <fstream>

#include <gtest/gtest.h>

#include "Drovane/Drovane.h"
#include "Drovane/DrovaneContext.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "TestSupport.h"

namespace {

using DrovaneTest::Recorder;
using DrovaneTest::ScopedEnv;
using DrovaneTest::TempFolder;
namespace Requests = Drovane::Requests;
namespace Responses = Drovane::Responses;

// Gives each test its own store folder holding one account and two products. The members are built
// first, so the environment already points at the folder when SetUp writes the catalogue, and the
// hubs are created later still, in the test bodies.
class StoreTest : public ::testing::Test {
protected:
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test body creates its hub.
    void SetUp() override {
        std::ofstream(folder.path() + "/catalogue.json") << R"({
          "accounts": [{"user": "alice@example.org", "password": "S3cret!", "token": "T-alice"}],
          "background": {"code": "BG9", "path": "BG9/bg.bin"},
          "products": [
            {"code": "C1", "name": "Coast", "type": "chart", "delivery": "download", "status": "ready", "path": "C1"},
            {"code": "U1", "name": "App", "type": "app_updater", "delivery": "download", "status": "ready", "path": "U1/setup"}
          ]})";
    }

    // Varies only the account. The device name pc-7 and the chart path /charts/CHARTS are the same
    // in each request, and the first test reads them back from the context.
    Requests::ApplySettings settings(const std::string& user, const std::string& password) {
        Requests::ApplySettings request;
        request.getSettings().init(user, password, "dev-7", "windows", "6.1", "desktop", "", "pc-7",
                                   "/data", "/charts/CHARTS", "", "", "", true, "2.27.0.26",
                                   Drovane::AppInformation());
        return request;
    }

    // Must stay declared before storeDir, whose initialiser calls folder.path(); members are built
    // in declaration order and destroyed in reverse.
    TempFolder folder;
    ScopedEnv storeDir{"DROVANE_STORE_DIR", folder.path()};
};

TEST_F(StoreTest, SettingsAnswerFollowsTheCatalogueAccounts) {
    Drovane::Drovane hub;
    std::string token;
    // The unchecked cast holds because this recorder is registered for the ApplySettings tag
    // alone. The token becomes the detail of the recorded answer.
    Recorder recorder("Settings", [&token](const Drovane::Response& r) {
        return static_cast<const Responses::ApplySettings&>(r).getToken();
    });
    hub.addListener(Responses::ApplySettings::getTag(), &recorder);
    hub.submit(settings("alice@example.org", "S3cret!"));
    hub.submit(settings("alice@example.org", "wrong"));
    hub.submit(settings("", ""));
    // The assertion ends the test when fewer than three answers arrive, so the indexes below stay
    // in range.
    ASSERT_TRUE(recorder.waitFor(3));
    const auto got = recorder.received();
    EXPECT_EQ("success", got[0].errorCode);
    EXPECT_EQ("T-alice", got[0].detail);
    EXPECT_EQ("auth_error_invalid_credentials", got[1].errorCode);
    // A request without an account is accepted but brings no token, whereas a wrong password for a
    // known user is an error.
    EXPECT_EQ("success", got[2].errorCode);
    EXPECT_EQ("", got[2].detail);
    hub.shutdown();

    // The context is a singleton, so the applied settings can still be read after the hub has shut
    // down. The three requests share these two values, so it does not matter which was applied
    // last.
    Drovane::DrovaneContext& context = Drovane::DrovaneContext::instance();
    context.acquire();
    EXPECT_EQ("pc-7", context.getSettings().getDeviceName());
    EXPECT_EQ("/charts/CHARTS", context.getSettings().getDownloadChartPath());
    context.release();
}

TEST_F(StoreTest, InitNamesTheBackgroundAndMapStatusListsTheProducts) {
    Drovane::Drovane hub;
    // One recorder serves two answer kinds, so the cast picks the summary: background code and
    // path for Init, mode and code:type pairs for MapStatus.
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
    hub.submit(Requests::LocalChartsStatus());
    hub.submit(Requests::RemoteChartsStatus());
    ASSERT_TRUE(recorder.waitFor(3));
    // Answers are compared by position, so they must arrive in the order the requests were
    // submitted.
    const auto got = recorder.received();
    EXPECT_EQ("BG9 BG9/bg.bin", got[0].detail);
    // Both modes list the same two products in catalogue order; the leading word is what differs.
    EXPECT_EQ("local C1:chart U1:app_updater", got[1].detail);
    EXPECT_EQ("remote C1:chart U1:app_updater", got[2].detail);
    EXPECT_EQ(Responses::MapStatus::ProductInfo::TYPE_APP_UPDATER, "app_updater");
    hub.shutdown();

    Drovane::DrovaneContext& context = Drovane::DrovaneContext::instance();
    context.acquire();
    // The status answers have also filled the plug-in's product list, one entry for each of the
    // two catalogue products. The assertion guards the index 0 used next.
    ASSERT_EQ(2u, context.products(Drovane::DrovaneContext::ROLE_PLUGIN));
    EXPECT_EQ("chart", context.getProductInfo(Drovane::DrovaneContext::ROLE_PLUGIN, 0).getProductType());
    context.release();
}

TEST_F(StoreTest, EveryOtherRequestGetsItsAnswerKindAndDealerNoticesNone) {
    Drovane::Drovane hub;
    Recorder recorder;
    // Keep this list in the order of the submissions below: the loop at the end compares tags[i]
    // with the i-th answer.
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
    // The two dealer notices go first and have no tag in the list. Twenty requests thus give
    // eighteen answers, and an extra one under a listened tag would break the count or the order.
    hub.submit(Requests::SignalDealerOperationStatus());
    hub.submit(Requests::DealerAccountCleanup());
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
    // waitFor shows that the eighteen answers came; this also rules out a surplus recorded by
    // then.
    ASSERT_EQ(18u, got.size());
    for (std::size_t i = 0; i < 18; ++i) EXPECT_EQ(tags[i], got[i].tag);
    EXPECT_EQ("success", got[4].errorCode);  // C1 is in the catalogue
    hub.shutdown();
}

}  // namespace
