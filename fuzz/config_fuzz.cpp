// The JSON configuration files as found on disk: helmol.config, sys.config and
// install.config. The first byte picks the file the rest becomes; the program then builds
// its configuration from the folder and reads every value it uses.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzSupport.h"
#include "core/Configuration.h"
#include "core/HelmoSystemInfoWin.h"
#include "core/InstallSettings.h"

namespace {

const std::string& dataFolder() {
    static const std::string folder = [] {
        ::setenv("PROGRAMDATA", FuzzSupport::tempFolder().c_str(), 1);
        return FuzzSupport::tempFolder() + "/Vexa/Stavolo";
    }();
    return folder;
}

void readAll(Configuration& configuration) {
    (void)configuration.getString("auth_error");
    (void)configuration.getWebViewType();
    (void)configuration.getDocumentRoot();
    (void)configuration.isMobile();
    (void)configuration.isKordoProgrammer();
    (void)configuration.getValue("ApplServer", "listening_port");
    (void)configuration.getValue("Settings", "store_url");
    PersistentConfiguration& persistent = configuration.getPersistentConfiguration();
    (void)persistent.getUser();
    (void)persistent.getPassword();
    (void)persistent.isAccountConfigured();
    (void)persistent.getBaseChartPath();
    (void)persistent.getWebPort();
    (void)persistent.getAppPort();
    (void)persistent.getUpdaterPeriod();
    (void)persistent.getDeviceId();
    configuration.save();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const files[] = {"helmol.config", "sys.config", "install.config"};
    FuzzSupport::Input input(data, size);
    const unsigned which = input.byte() % 3;
    const std::string folder = dataFolder();
    static HelmoSystemInfoWin info;  // reads the data folder set above
    // A first start creates the data folder and its key.
    static const bool started = [] {
        Configuration first;
        first.setSystemInfo(&info);
        first.build();
        return true;
    }();
    (void)started;
    for (const char* name : files) std::remove((folder + "/" + name).c_str());
    std::remove((folder + "/sys.config.bad").c_str());

    if (which == 2) {
        FuzzSupport::writeFile(folder + "/install.config", input.rest());
        const InstallSettings settings = InstallSettings::readFrom(folder);
        (void)settings.localHost.size();
        return 0;
    }
    FuzzSupport::writeFile(folder + "/" + files[which], input.rest());
    Configuration configuration;
    configuration.setSystemInfo(&info);
    configuration.build();
    readAll(configuration);
    return 0;
}
