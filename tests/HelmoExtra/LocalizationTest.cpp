// The label engine on real ICU bundles built with genrb, and the labels document.
#include <gtest/gtest.h>

#include <filesystem>

#include "ExtraSupport.h"
#include "RequestListeners/Labels.h"
#include "ServerTestSupport.h"
#include "core/LocalizationEngine.h"

using Localization::LocalizationEngine;
using Labels = std::map<std::string, std::string>;
namespace fs = std::filesystem;

namespace {

// Set during static initialisation so that the environment is prepared before main runs the tests.
const bool registered = ExtraTest::ensureEnvironment();

// What the en_EN bundle is expected to hold. It doubles as input for the labels document, where
// ok_icon counts as an icon and the bare _icon does not.
const Labels ENGLISH = {{"_icon", "plain"}, {"hello", "Hello"}, {"ok_icon", "ok.png"}, {"title", "Charts"}};

// A document root whose i18n folder holds the named bundles; evil.res lies beside i18n.
class BundleRoot {
public:
    // Placing evil.res one level above i18n means a locale of "../evil" would reach a real bundle
    // if it were used as a path.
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

// An empty locale gives English silently, while an unknown one gives English and logs the
// fallback. The inner scope ends the first capture, so the two sets of messages stay apart.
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

// Loading evil.res would show up as labels other than ENGLISH. The names cover parent steps with
// either slash, an absolute path, a valid start followed by steps upwards, and an id that is too
// short.
TEST(LocalizationEngine, LocaleNeverNamesAFileOutsideTheBundleFolder) {
    BundleRoot root({"en_EN"});
    for (const char* locale : {"../evil", "..\\evil", "/tmp/evil", "en_EN/../../evil", "e"}) {
        EXPECT_EQ(labelsOf(locale, root.i18n()), ENGLISH) << locale;
    }
    EXPECT_TRUE(LocalizationEngine::isLocaleId("zh_Hant_TW"));
    EXPECT_TRUE(LocalizationEngine::isLocaleId("de-DE"));
}

// The i18n folder does not exist here, so the English fallback fails as well; the result is an
// empty map and a log message.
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
    // The two-byte character no longer fits whole, so it is dropped entirely instead of leaving
    // half of it behind. The label zafter shows that reading goes on past the cut one.
    EXPECT_EQ(labels.at("long"), std::string(4094, 'a'));
    EXPECT_EQ(labels.at("zafter"), "after");
    // The text is four bytes long. A limit of 3 falls inside the last character and backs up to
    // "ab", while a limit of 4 keeps everything.
    EXPECT_EQ(LocalizationEngine::cutUtf8("ab\xc3\xa8", 3), "ab");
    EXPECT_EQ(LocalizationEngine::cutUtf8("ab\xc3\xa8", 4), "ab\xc3\xa8");
}

TEST(LabelsDocument, IconLabelsApartFromDisplayTexts) {
    struct Case {
        Labels labels;
        std::string json;
    };
    // A key is an icon only if it ends in _icon with something before it, and only the last suffix
    // is removed: x_icon_icon becomes x_icon, while a_iconx stays a display text.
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

// The samples mark the limits: a language of two or three letters, then parts joined by a single
// underscore or hyphen. Four parts pass and five fail, and a part of nine characters is refused.
TEST(LocalizationEngine, LocaleIdShape) {
    for (const char* good : {"en", "deu", "en_EN", "de-DE", "zh_Hant_TW", "sr_Latn_RS_x1"})
        EXPECT_TRUE(LocalizationEngine::isLocaleId(good)) << good;
    for (const char* bad : {"", "e", "engl", "en_", "_EN", "en__EN", "1en", "en_EN_a_b_c",
                            "en_123456789", "en.EN", "en/EN", "en EN"})
        EXPECT_FALSE(LocalizationEngine::isLocaleId(bad)) << bad;
}

}  // namespace
