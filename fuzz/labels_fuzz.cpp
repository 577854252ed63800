// Label bundles in the web front's i18n folder: the bundle file the labels command opens,
// and the locale text that names it. The first byte picks which one the rest becomes. The
// bundle file is rewritten in place from one input to the next, while ICU still holds what
// earlier inputs opened.
#include <unicode/uclean.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "FuzzSupport.h"
#include "core/LabelBundleCopy.h"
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
    // ICU keeps every bundle it opened, and the engine keeps its private copies: later inputs
    // meet them (and rewrite en_EN.res under them), but only for a while, so that memory and
    // the copy folder stay bounded over a long run.
    static unsigned inputs = 0;
    if (++inputs % 512 == 0) {
        u_cleanup();
        Localization::removeBundleCopies();
    }
    return 0;
}
