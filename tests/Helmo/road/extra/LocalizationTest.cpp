// The label engine on real ICU bundles built with genrb, and the labels document.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ExtraSupport.h"
#include "RequestListeners/Labels.h"
#include "ServerTestSupport.h"
#include "core/LabelBundleCheck.h"
#include "core/LocalizationEngine.h"

using Localization::LocalizationEngine;
using Labels = std::map<std::string, std::string>;
namespace fs = std::filesystem;

namespace {

const bool registered = ExtraTest::ensureEnvironment();

const Labels ENGLISH = {{"_icon", "plain"}, {"hello", "Hello"}, {"ok_icon", "ok.png"}, {"title", "Charts"}};

// A document root whose i18n folder holds the named bundles; evil.res lies beside i18n.
class BundleRoot {
public:
    explicit BundleRoot(std::initializer_list<const char*> bundles) {
        fs::create_directories(i18n());
        for (const char* name : bundles) {
            fs::copy_file(ExtraTest::bundleFolder() + "/" + name + ".res",
                          i18n() + "/" + name + ".res");
        }
        fs::copy_file(ExtraTest::bundleFolder() + "/evil.res", dir_.path() + "/evil.res");
    }
    std::string i18n() const { return dir_.path() + "/i18n"; }

private:
    ServerTest::TempDir dir_;
};

Labels labelsOf(const std::string& locale, const std::string& folder) {
    Labels labels;
    LocalizationEngine(locale, folder).getLabels(labels);
    return labels;
}

TEST(LocalizationEngine, ReadsTheAskedLanguageOrFallsBackToEnglish) {
    BundleRoot root({"en_EN", "it"});
    const std::string fallback = "Requested locale fr, but not found. Trying with locale en_EN.";
    {
        ServerTest::LogCapture log;
        EXPECT_EQ(labelsOf("it", root.i18n()), (Labels{{"hello", "Ciao \xc3\xa8"}}));
        EXPECT_EQ(labelsOf("", root.i18n()), ENGLISH);
        EXPECT_FALSE(log.contains("Requested locale"));
    }
    ServerTest::LogCapture log;
    EXPECT_EQ(labelsOf("fr", root.i18n()), ENGLISH);
    EXPECT_TRUE(log.contains(fallback));
}

TEST(LocalizationEngine, LocaleNeverNamesAFileOutsideTheBundleFolder) {
    BundleRoot root({"en_EN"});
    for (const char* locale : {"../evil", "..\\evil", "/tmp/evil", "en_EN/../../evil", "e"}) {
        EXPECT_EQ(labelsOf(locale, root.i18n()), ENGLISH) << locale;
    }
    EXPECT_TRUE(LocalizationEngine::isLocaleId("zh_Hant_TW"));
    EXPECT_TRUE(LocalizationEngine::isLocaleId("de-DE"));
}

TEST(LocalizationEngine, NoBundleGivesNoLabels) {
    ServerTest::TempDir empty;
    ServerTest::LogCapture log;
    EXPECT_TRUE(labelsOf("it", empty.path() + "/i18n").empty());
    EXPECT_TRUE(log.contains("English locale not found!"));
}

TEST(LocalizationEngine, LongLabelIsCutOnAWholeCharacterAndLaterLabelsStay) {
    // "long" is 4094 ASCII bytes and one two-byte character: 4096 bytes.
    const Labels labels = labelsOf("de", ExtraTest::bundleFolder());
    ASSERT_EQ(labels.count("long"), 1u);
    EXPECT_EQ(labels.at("long"), std::string(4094, 'a'));
    EXPECT_EQ(labels.at("zafter"), "after");
    EXPECT_EQ(LocalizationEngine::cutUtf8("ab\xc3\xa8", 3), "ab");
    EXPECT_EQ(LocalizationEngine::cutUtf8("ab\xc3\xa8", 4), "ab\xc3\xa8");
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A damaged bundle whose root table points outside the file (it made ICU read at a wild
// address) is not handed to ICU: its language has no labels, the others keep theirs.
TEST(LabelBundles, DamagedBundleIsNotRead) {
    BundleRoot root({"it"});
    fs::copy_file(std::string(HELMO_EXTRA_SOURCE_BUNDLES) + "/damaged-en_EN.res", root.i18n() + "/en_EN.res");
    ServerTest::LogCapture log;
    EXPECT_TRUE(labelsOf("en_EN", root.i18n()).empty());
    EXPECT_TRUE(log.contains("en_EN.res is damaged; not read"));
    EXPECT_EQ(labelsOf("it", root.i18n()), (Labels{{"hello", "Ciao \xc3\xa8"}}));
}

// Bundles from genrb pass the check; every cut of one fails it, and no change of a single
// byte makes the engine read outside the file (AddressSanitizer watches the real reads).
TEST(LabelBundles, CutOrChangedBundlesAreRefusedOrReadSafely) {
    for (const char* name : {"en_EN", "it", "de", "evil"})
        EXPECT_TRUE(Localization::isSoundLabelBundle(fileBytes(ExtraTest::bundleFolder() + "/" + name + ".res")))
            << name;
    const std::string good = fileBytes(ExtraTest::bundleFolder() + "/en_EN.res");
    for (size_t length = 0; length < good.size(); ++length)
        EXPECT_FALSE(Localization::isSoundLabelBundle(good.substr(0, length))) << length;

    ServerTest::TempDir dir;
    int folder = 0;
    for (size_t at = 0; at < good.size(); ++at) {
        const unsigned char was = static_cast<unsigned char>(good[at]);
        for (unsigned char value : {0x00, 0xFF, static_cast<int>(was ^ 0x80), was + 1}) {
            std::string changed = good;
            changed[at] = static_cast<char>(value);
            // A folder of its own, as ICU keeps a bundle it opened once.
            const std::string i18n = dir.path() + "/" + std::to_string(folder++);
            fs::create_directories(i18n);
            std::ofstream(i18n + "/en_EN.res", std::ios::binary) << changed;
            labelsOf("en_EN", i18n);
        }
    }
}

TEST(LabelsDocument, IconLabelsApartFromDisplayTexts) {
    struct Case {
        Labels labels;
        std::string json;
    };
    const Case cases[] = {
        {{}, R"({"productStatusIcon":{},"displayText":{}})"},
        {ENGLISH,
         R"({"productStatusIcon":{"ok":{"icon":"ok.png"}},"displayText":{"_icon":"plain","hello":"Hello","title":"Charts"}})"},
        {{{"a_icon", "1"}, {"a_iconx", "2"}, {"x_icon_icon", "3"}},
         R"({"productStatusIcon":{"a":{"icon":"1"},"x_icon":{"icon":"3"}},"displayText":{"a_iconx":"2"}})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RequestListeners::Labels::makeDocument(c.labels).serialize(), c.json + "\n");
    }
}

}  // namespace

namespace {

TEST(LocalizationEngine, LocaleIdShape) {
    for (const char* good : {"en", "deu", "en_EN", "de-DE", "zh_Hant_TW", "sr_Latn_RS_x1"})
        EXPECT_TRUE(LocalizationEngine::isLocaleId(good)) << good;
    for (const char* bad : {"", "e", "engl", "en_", "_EN", "en__EN", "1en", "en_EN_a_b_c",
                            "en_123456789", "en.EN", "en/EN", "en EN"})
        EXPECT_FALSE(LocalizationEngine::isLocaleId(bad)) << bad;
}

}  // namespace
