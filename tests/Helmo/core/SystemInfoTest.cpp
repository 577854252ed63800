// Platform defaults: the data folder, installation settings and URLs by environment.
#include <gtest/gtest.h>

#include <filesystem>

#include "Gondal/DeveloperConfig.h"
#include "TempDataFolder.h"
#include "core/HelmoSystemInfoWinKordo.h"

namespace {

TEST(HelmoSystemInfo, DataFolderIsCreatedLevelByLevel) {
    TempDataFolder folder;
    HelmoSystemInfoWin info;
    EXPECT_EQ(info.getDataDirectory(), folder.data());
    EXPECT_TRUE(std::filesystem::is_directory(folder.data()));
    EXPECT_EQ(info.getChartsDirectory(), folder.data());
    EXPECT_EQ(info.getDocumentRootDefault(), folder.data() + "/www");
    EXPECT_EQ(info.getAppPortDefault(), "30800");
    EXPECT_EQ(info.getUpdaterPeriod(), "60000");
    EXPECT_EQ(info.getPlatform(), "windows");
    EXPECT_EQ(info.getDeviceType(), "pc");
    EXPECT_EQ(info.getDeviceName(), "my home pc");
    EXPECT_EQ(info.getWebViewType(), "quelvoViewer");
    EXPECT_EQ(info.getEmptyText(), "");
    EXPECT_EQ(info.getSecondEmptyText(), "");
    EXPECT_EQ(info.getBackgroundProductType(), "background_full");
    // "major.minor" of the running kernel.
    EXPECT_NE(info.getOsVersion().find('.'), std::string::npos);
}

// A new object is built after each change of the file, so the expectations do not depend on when
// an object reads it.
TEST(HelmoSystemInfo, InstallationSettingsComeFromTheFileOrStayEmpty) {
    TempDataFolder folder;
    {
        HelmoSystemInfoWin info;
        EXPECT_EQ(info.getDefaultUser(), "");
        EXPECT_EQ(info.getDefaultPassword(), "");
        EXPECT_EQ(info.getApplicationKey(), "");
    }
    TempDataFolder::write(folder.data() + "/install.config",
                          R"({"default_user":"u@example.org","default_password":"plume",)"
                          R"("application_key":"918kpwzatn36054m92x-h","store_host":"store.example"})");
    HelmoSystemInfoWin info;
    EXPECT_EQ(info.getDefaultUser(), "u@example.org");
    EXPECT_EQ(info.getDefaultPassword(), "plume");
    EXPECT_EQ(info.getApplicationKey(), "918kpwzatn36054m92x-h");
    // The host part comes from store_host in the file just written; the rest of the address is
    // fixed.
    EXPECT_EQ(info.getWeatherAuthUrl(),
              "https://store.example/authweather-ws-frontend-prod/FrontEndService.svc/json");

    // Text that does not parse counts like a missing file: the settings are empty again and
    // nothing is thrown.
    TempDataFolder::write(folder.data() + "/install.config", "{broken");
    HelmoSystemInfoWin broken;
    EXPECT_EQ(broken.getDefaultUser(), "");
}

// One object serves all cases, so its URLs have to follow the environment at each call and cannot
// be fixed at construction. The one-letter hosts show which setting a URL was built from:
// environment 1 takes ci_host (c), 3 takes dev_store_host (d), 2 and 4 take store_host (s), and 0
// uses localhost with none of them.
TEST(HelmoSystemInfo, UrlsFollowTheDeveloperEnvironment) {
    TempDataFolder folder;
    TempDataFolder::write(folder.data() + "/install.config",
                          R"({"store_host":"s","ci_host":"c","dev_store_host":"d"})");
    HelmoSystemInfoWin info;
    struct Case {
        const char* environment;
        const char* webService;
        const char* store;
    };
    // The last row stands for values outside 0 to 4: 17 gives the same URLs as 4.
    const Case cases[] = {
        {"0", "https://localhost/ws-frontend-debug/PublicDeviceService.svc/json",
         "https://localhost/frontoffice-debug/"},
        {"1", "https://c/project-ws-frontend-public-test/PublicDeviceService.svc/json",
         "https://c/project-public-test/"},
        {"2", "https://s/project-ws-frontend-public-test/PublicDeviceService.svc/json",
         "https://s/project-public-test/"},
        {"3", "https://d/kordoweb-ws-frontend-public-test/PublicDeviceService.svc/json",
         "https://d/project-public-test-kordo/"},
        {"4", "https://s/tolmar-ws-frontend-prod/PublicDeviceService.svc/json", "https://s/"},
        {"17", "https://s/tolmar-ws-frontend-prod/PublicDeviceService.svc/json", "https://s/"},
    };
    for (const Case& c : cases) {
        ::setenv("VEXA_DEV_ENVIRONMENT", c.environment, 1);
        // The variable is set first and the configuration initialised after it, so that each case
        // sees its own value.
        Gondal::DeveloperConfig::initConfig(0);
        EXPECT_EQ(info.getWebServiceUrl(), c.webService) << c.environment;
        EXPECT_EQ(info.getStoreUrl(), c.store) << c.environment;
    }
    ::unsetenv("VEXA_DEV_ENVIRONMENT");
    // The configuration outlives this test, so it is initialised again without the variable;
    // otherwise later tests would still run with environment 17.
    Gondal::DeveloperConfig::initConfig(0);
}

// Most values are compared with those of the plain variant, not with literals, so a changed
// default needs no edit here. Both objects live under the same temporary folder, which makes their
// data directories comparable.
TEST(HelmoSystemInfo, ProgrammerVariantDiffersOnlyInDeviceTypeAndName) {
    TempDataFolder folder;
    HelmoSystemInfoWin pc;
    HelmoSystemInfoWinKordo kordo;
    EXPECT_EQ(kordo.getDeviceType(), "kordo_programmer");
    EXPECT_EQ(kordo.getDeviceName(), "Kordo programmer");
    EXPECT_EQ(kordo.getDataDirectory(), pc.getDataDirectory());
    EXPECT_EQ(kordo.getStoreUrl(), pc.getStoreUrl());
    EXPECT_EQ(kordo.getPlatform(), pc.getPlatform());
}

}  // namespace
