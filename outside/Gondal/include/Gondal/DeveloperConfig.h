// Process-wide developer switches: which store environment the program talks to, how much it
// logs, whether the developer trace and the updater run. Set once at start by initConfig (on
// the main thread, before other threads exist); read from any thread afterwards.
//
// Presets (initConfig argument):
//   0 (and any unknown value): production - environment 4, log level 3, developer log off,
//     updater on.
//   1: developer - environment 0, log level 1, developer log on, updater off.
// Environment variables, read by initConfig after the preset, override single switches:
//   VEXA_DEV_ENVIRONMENT  0..4 (any other number counts as 4, production)
//   VEXA_DEV_LOG_LEVEL    1..6, the lowest level that reaches the log
//   VEXA_DEV_LOG          1/0, true/false, on/off: developer trace
//   VEXA_DEV_UPDATER      1/0, true/false, on/off: periodic update check
// A value that cannot be read is ignored (the preset's value stays). initConfig also sets the
// logger's minimum level to logLevel().
#pragma once
#include <string>

namespace Gondal {

class DeveloperConfig {
public:
    static void initConfig(int preset);

    // 0 local, 1 continuous integration, 2 store test, 3 development store, 4 production.
    static int environment();
    static bool devLogEnabled();
    static bool updaterEnabled();
    static int logLevel();

    // "local", "ci", "test", "development", "production"; another number as decimal text.
    static std::string envToString(int environment);
    // "debug" (1), "verbose" (2), "info" (3), "detail" (4), "warning" (5), "error" (6);
    // another number as decimal text.
    static std::string logLevelToString(int level);

    DeveloperConfig() = delete;
};

}  // namespace Gondal
