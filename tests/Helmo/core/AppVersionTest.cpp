// The version text and the parsing of version texts and application ids.
#include <gtest/gtest.h>

#include "core/AppVersion.h"

namespace {

// Checks AppVersion through tables of input text and expected result, for plain version texts and
// for application ids of the form name, variant and version joined by underscores. Malformed input
// is expected to give zeros or empty parts, not an error.
struct VersionCase {
    const char* text;
    std::array<int, 4> expected;
};

// Reading stops at the first part that is no number: "3.x.5.6" keeps the 3, and the 5 and 6 after
// the x are dropped. A fifth number is ignored.
TEST(AppVersion, ParseVersionReadsFourNumbersAndZeroFillsTheRest) {
    const VersionCase cases[] = {
        {"", {{0, 0, 0, 0}}},
        {"2.27.0.26", {{2, 27, 0, 26}}},
        {"1.2", {{1, 2, 0, 0}}},
        {"7", {{7, 0, 0, 0}}},
        {"abc", {{0, 0, 0, 0}}},
        {"3.x.5.6", {{3, 0, 0, 0}}},
        {"1.2.3.4.5", {{1, 2, 3, 4}}},
    };
    for (const VersionCase& c : cases) {
        EXPECT_EQ(AppVersion::parse(c.text), c.expected) << "text: \"" << c.text << "\"";
    }
}

TEST(AppVersion, CurrentText) { EXPECT_EQ(AppVersion::current(), "2.27.0.26"); }

struct AppIdCase {
    std::string id;
    std::string name;
    std::string variant;
    std::array<int, 4> version;
};

TEST(AppVersion, ParseAppInformationSplitsLowerCasedId) {
    const AppIdCase cases[] = {
        {"", "", "", {{0, 0, 0, 0}}},
        {"Quelvo_Pro_1.2.3.4", "quelvo", "pro", {{1, 2, 3, 4}}},
        {"VIEWER_IOS_10.1", "viewer", "ios", {{10, 1, 0, 0}}},
        {"nameonly", "nameonly", "", {{0, 0, 0, 0}}},
        {"name_variant", "name", "variant", {{0, 0, 0, 0}}},
    };
    for (const AppIdCase& c : cases) {
        Drovane::AppInformation info = AppVersion::parseAppInformation(c.id);
        EXPECT_EQ(info.getName(), c.name) << c.id;
        EXPECT_EQ(info.getVariant(), c.variant) << c.id;
        EXPECT_EQ(info.getVersion(), c.version) << c.id;
    }
}

TEST(AppVersion, ParseAppInformationCutsOverlongPartsAt255) {
    // The name is cut to 255 of its 1000 letters; the remaining 745 stand where the underscore
    // should be, so the variant stays empty.
    std::string longName(1000, 'A');
    Drovane::AppInformation info = AppVersion::parseAppInformation(longName + "_v_1.0.0.1");
    EXPECT_EQ(info.getName(), std::string(255, 'a'));
    // The rest of the text no longer matches the pattern: nothing is written past a field.
    EXPECT_EQ(info.getVariant(), "");

    // 600 digits fit no int, so just the parts before the version are compared.
    std::string longVersion = "x_y_" + std::string(600, '9');
    info = AppVersion::parseAppInformation(longVersion);
    EXPECT_EQ(info.getName(), "x");
    EXPECT_EQ(info.getVariant(), "y");
}

}  // namespace
