// The label engine on real ICU bundles built with genrb, and the labels document.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <list>
#include <sstream>
#include <vector>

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

void writeInPlace(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;  // same file, new bytes
}

// Bundles from genrb pass the check; every cut of one fails it, and no change of a single
// byte makes the engine read outside the file (AddressSanitizer watches the real reads). All
// changes go into one file rewritten in place, under the bundles ICU opened before.
TEST(LabelBundles, CutOrChangedBundlesAreRefusedOrReadSafely) {
    for (const char* name : {"en_EN", "it", "de", "evil"})
        EXPECT_TRUE(Localization::isSoundLabelBundle(fileBytes(ExtraTest::bundleFolder() + "/" + name + ".res")))
            << name;
    const std::string good = fileBytes(ExtraTest::bundleFolder() + "/en_EN.res");
    for (size_t length = 0; length < good.size(); ++length)
        EXPECT_FALSE(Localization::isSoundLabelBundle(good.substr(0, length))) << length;

    BundleRoot root({"en_EN"});
    const std::string path = root.i18n() + "/en_EN.res";
    for (size_t at = 0; at < good.size(); ++at) {
        const unsigned char was = static_cast<unsigned char>(good[at]);
        for (unsigned char value : {0x00, 0xFF, static_cast<int>(was ^ 0x80), was + 1}) {
            std::string changed = good;
            changed[at] = static_cast<char>(value);
            writeInPlace(path, changed);
            labelsOf("en_EN", root.i18n());
        }
    }
    writeInPlace(path, good);
    EXPECT_EQ(labelsOf("en_EN", root.i18n()), ENGLISH);
}

// A bundle file rewritten in place is read afresh: ICU keeps a bundle it opened and maps the
// file shared, so it once applied the offsets of the old bundle to the new bytes and took a
// key from near address zero. The rewritten-*.res bundles are the inputs that did so.
TEST(LabelBundles, BundleRewrittenInPlaceIsReadAfresh) {
    BundleRoot root({"en_EN"});
    const std::string path = root.i18n() + "/en_EN.res";
    const std::string english = fileBytes(ExtraTest::bundleFolder() + "/en_EN.res");
    const std::string italian = fileBytes(ExtraTest::bundleFolder() + "/it.res");
    EXPECT_EQ(labelsOf("en-EN", root.i18n()), ENGLISH);
    for (const char* name : {"rewritten-1", "rewritten-2", "rewritten-3"}) {
        const std::string bytes = fileBytes(std::string(HELMO_EXTRA_SOURCE_BUNDLES) + "/" + name + ".res");
        ASSERT_FALSE(bytes.empty()) << name;
        // What a folder of its own gives for these bytes.
        ServerTest::TempDir alone;
        std::ofstream(alone.path() + "/en_EN.res", std::ios::binary) << bytes;
        const Labels fresh = labelsOf("en_EN", alone.path());

        writeInPlace(path, bytes);
        EXPECT_EQ(labelsOf("en_EN", root.i18n()), fresh) << name;
        EXPECT_EQ(labelsOf("en_EN_X", root.i18n()), fresh) << name;  // reached as a parent
        writeInPlace(path, english);
        EXPECT_EQ(labelsOf("en_EN", root.i18n()), ENGLISH) << name;
    }
    writeInPlace(path, italian);
    EXPECT_EQ(labelsOf("en_EN", root.i18n()), (Labels{{"hello", "Ciao \xc3\xa8"}}));
    writeInPlace(path, english.substr(0, english.size() / 2));  // shorter than what ICU mapped
    EXPECT_TRUE(labelsOf("en_EN", root.i18n()).empty());
    writeInPlace(path, english);
    EXPECT_EQ(labelsOf("en_EN", root.i18n()), ENGLISH);
}

// Requests on several web-server threads meet a new bundle at once and make its private copy
// together: each reads the new labels.
TEST(LabelBundles, ConcurrentRequestsReadANewBundle) {
    BundleRoot root({"en_EN"});
    const std::string english = fileBytes(ExtraTest::bundleFolder() + "/en_EN.res");
    const std::string hello = std::string("H\0e\0l\0l\0o\0", 10);  // UTF-16 in the bundle
    const size_t at = english.find(hello);
    ASSERT_NE(at, std::string::npos);
    for (char last = 'a'; last <= 'z'; ++last) {
        std::string bytes = english;
        bytes[at + 8] = last;
        writeInPlace(root.i18n() + "/en_EN.res", bytes);
        Labels expected = ENGLISH;
        expected["hello"] = std::string("Hell") + last;
        std::vector<Labels> answers(6);
        {
            std::list<ServerTest::JoiningThread> threads;  // joined when the block ends
            for (Labels& answer : answers)
                threads.emplace_back([&answer, &root] { answer = labelsOf("en_EN", root.i18n()); });
        }
        for (const Labels& answer : answers) EXPECT_EQ(answer, expected) << last;
    }
}

// Only the bundle the labels come from is read: damaged parents, root and pool bundles, or a
// damaged bundle of the default locale, are never handed to ICU and change nothing.
TEST(LabelBundles, OnlyTheBundleTheLabelsComeFromIsRead) {
    BundleRoot root({"en_EN", "it"});
    const std::string damaged = fileBytes(std::string(HELMO_EXTRA_SOURCE_BUNDLES) + "/damaged-en_EN.res");
    for (const char* name : {"en", "root", "pool", "en_US", "it_IT"})
        std::ofstream(root.i18n() + "/" + name + ".res", std::ios::binary) << damaged;
    EXPECT_EQ(labelsOf("en_EN", root.i18n()), ENGLISH);
    EXPECT_EQ(labelsOf("it_CH", root.i18n()), (Labels{{"hello", "Ciao \xc3\xa8"}}));
    ServerTest::LogCapture log;
    EXPECT_EQ(labelsOf("it_IT", root.i18n()), ENGLISH);  // its own bundle is damaged
    EXPECT_TRUE(log.contains("it_IT.res is damaged; not read"));
}

// A bundle built word by word: a plain table (type 2) whose one item is a text in the 16-bit
// area, with the attributes word given. ICU reads a text below the pool-string limit (bits
// 15..12 of the attributes) from a pool bundle, which a label bundle never has.
std::string tableBundle(uint32_t attributes) {
    const std::string genrb = fileBytes(ExtraTest::bundleFolder() + "/en_EN.res");
    std::string bytes = genrb.substr(0, static_cast<unsigned char>(genrb[0]) | static_cast<unsigned char>(genrb[1]) << 8);
    const uint32_t words[] = {
        2u << 28 | 11,  // root: a table at word 11
        7, 9, 13, 13, 1, attributes, 11,  // index: length, key top, resource top, bundle top, max table, attributes, 16-bit top
        0x0000006B,     // key "k" at byte 32
        0x00690068, 0,  // 16-bit units: "hi", NUL, padding
        1u | 32u << 16,  // table: one item, key at byte 32
        6u << 28 | 0,   // its text: 16-bit unit 0
    };
    bytes.append(reinterpret_cast<const char*>(words), sizeof words);
    return bytes;
}

TEST(LabelBundles, PoolStringLimitsAreRefused) {
    for (uint32_t attributes : {0x0000u, 0x1000u, 0x8000u, 0x10000u}) {
        const std::string bytes = tableBundle(attributes);
        EXPECT_EQ(Localization::isSoundLabelBundle(bytes), attributes == 0) << attributes;
        ServerTest::TempDir dir;
        std::ofstream(dir.path() + "/en_EN.res", std::ios::binary) << bytes;
        const Labels expected = attributes == 0 ? Labels{{"k", "hi"}} : Labels{};
        EXPECT_EQ(labelsOf("en_EN", dir.path()), expected) << attributes;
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
