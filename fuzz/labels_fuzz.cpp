// Label bundles in the web front's i18n folder: the bundle file the labels command opens,
// and the locale text that names it. The first byte picks which one the rest becomes.
#include <unicode/uclean.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "FuzzSupport.h"
#include "core/LocalizationEngine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string folder = [] {
        const std::string path = FuzzSupport::tempFolder() + "/i18n";
        std::filesystem::create_directories(path);
        return path;
    }();
    FuzzSupport::Input input(data, size);
    const uint8_t what = input.byte();
    std::map<std::string, std::string> labels;
    if (what & 1) {
        const std::string locale = input.rest();
        (void)Localization::LocalizationEngine::cutUtf8(locale, what);
        Localization::LocalizationEngine(locale, folder).getLabels(labels);
    } else {
        FuzzSupport::writeFile(folder + "/en_EN.res", input.rest());
        Localization::LocalizationEngine("en_EN", folder).getLabels(labels);
    }
    // ICU keeps every opened bundle mapped for later requests, whichever path opened it: drop
    // them after each input, or the next input rewrites a file ICU still holds as parsed.
    u_cleanup();
    return 0;
}
