/*
 * Keeps the process-wide developer settings in atomics, which the getters read from any thread.
 * initConfig works them out in locals, first from the preset and then from environment variables
 * that override it, and only then stores them and hands the level to the logger. Each value is
 * atomic by itself, so a reader during initConfig may see new and old ones mixed.
 */
#include "Gondal/DeveloperConfig.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Gondal/Converter.h"
#include "Pexo/Logger.h"

namespace Gondal {
namespace {

// These starting values match what initConfig picks for a preset other than 1 when no variable is
// set.
std::atomic<int> environment_{4};
std::atomic<int> logLevel_{3};
std::atomic<bool> devLog_{false};
std::atomic<bool> updater_{true};

bool readNumber(const char* name, long& out) {
    const char* text = std::getenv(name);
    if (!text || !*text) return false;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // The whole text must be a number: "3x" is refused and out keeps its value.
    if (end == text || *end != '\0') return false;
    out = value;
    return true;
}

bool readSwitch(const char* name, bool& out) {
    const char* text = std::getenv(name);
    if (!text) return false;
    const std::string value = Converter::lowerCase(text);
    // Case does not matter, and an unrecognised word leaves out as the preset set it.
    if (value == "1" || value == "true" || value == "on" || value == "yes") out = true;
    else if (value == "0" || value == "false" || value == "off" || value == "no") out = false;
    else return false;
    return true;
}

}  // namespace

void DeveloperConfig::initConfig(int preset) {
    int environment = 4, level = 3;
    bool devLog = false, updater = true;
    if (preset == 1) {
        environment = 0;
        level = 1;
        devLog = true;
        updater = false;
    }
    long number = 0;
    // A number out of range selects 4 even under preset 1, while a level out of range below keeps
    // the preset's level.
    if (readNumber("VEXA_DEV_ENVIRONMENT", number)) environment = (number >= 0 && number <= 4) ? static_cast<int>(number) : 4;
    if (readNumber("VEXA_DEV_LOG_LEVEL", number) && number >= 1 && number <= 6) level = static_cast<int>(number);
    readSwitch("VEXA_DEV_LOG", devLog);
    readSwitch("VEXA_DEV_UPDATER", updater);

    environment_ = environment;
    logLevel_ = level;
    devLog_ = devLog;
    updater_ = updater;
    Pexo::Logger::instance().setMinLevel(level);
}

int DeveloperConfig::environment() { return environment_; }
bool DeveloperConfig::devLogEnabled() { return devLog_; }
bool DeveloperConfig::updaterEnabled() { return updater_; }
int DeveloperConfig::logLevel() { return logLevel_; }

std::string DeveloperConfig::envToString(int environment) {
    static const char* const names[] = {"local", "ci", "test", "development", "production"};
    if (environment >= 0 && environment <= 4) return names[environment];
    return std::to_string(environment);
}

std::string DeveloperConfig::logLevelToString(int level) {
    static const char* const names[] = {"debug", "verbose", "info", "detail", "warning", "error"};
    // Levels start at 1, so level 3 reads names[2], "info"; a level outside 1 to 6 comes back as
    // its digits.
    if (level >= 1 && level <= 6) return names[level - 1];
    return std::to_string(level);
}

}  // namespace Gondal
