#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/stat.h>

#include <filesystem>

#include "Ruvel/JSONDocument.h"
#include "Ruvel/JsonText.h"
#include "Sanitized.h"
#include "TestSupport.h"
#include "Tessan/Exception.h"

using Ruvel::JSONDocument;

TEST(JSONDocument, KeepsMemberOrderAndEndsInOneLineEnd) {
    JSONDocument empty;
    EXPECT_EQ(empty.serialize(), "{}\n");

    JSONDocument doc;
    doc.getDocument()["b"] = "1";
    doc.getDocument()["a"]["z"] = "2";
    doc.getDocument()["a"]["y"].setInt(3);
    doc.getDocument()["c"].setBool(true);
    EXPECT_EQ(doc.serialize(), "{\"b\":\"1\",\"a\":{\"z\":\"2\",\"y\":3},\"c\":true}\n");

    // Round trip keeps the order of the text too.
    JSONDocument back;
    back.parse(doc.serialize());
    EXPECT_EQ(back.serialize(), doc.serialize());
}

TEST(JSONDocument, ParsesAndReadsWithoutCreating) {
    JSONDocument doc;
    const char text[] = "{\"mid\":\"availprods\",\"n\":\"42\",\"list\":[1,2]}";
    doc.parse(sizeof text - 1, text);
    EXPECT_EQ(doc.getDocument()["mid"].asString(), "availprods");
    EXPECT_EQ(doc.getDocument().get("n").asInt(), 42);
    EXPECT_EQ(doc.getDocument().get("list").size(), 2u);
    EXPECT_EQ(doc.getDocument().get("list").element(1).asInt(), 2);
    EXPECT_TRUE(doc.getDocument().get("absent").isNull());
    EXPECT_EQ(doc.getDocument().get("absent").asString(), "");
    EXPECT_FALSE(doc.getDocument().has("absent"));
}

TEST(JSONDocument, ReadsEveryKindOfValueAsTheLibraryDoes) {
    // Every kind of value, duplicate keys, escapes, and a long list of objects (as a card
    // command's file list): the same document as the JSON library's own reader builds.
    std::string text =
        "{\"s\":\"a\\\"b\\u00e9\",\"i\":-7,\"u\":18446744073709551615,\"f\":1.5e3,"
        "\"t\":true,\"n\":null,\"e\":{},\"a\":[],\"d\":1,\"d\":2,\"files\":[";
    for (int i = 0; i < 5000; ++i) {
        if (i) text += ",";
        text += "{\"sourceFile\":\"W/f" + std::to_string(i) + "\",\"x\":[" +
                std::to_string(i) + ",{\"y\":false}]}";
    }
    text += "]}";
    const Ruvel::Json read = Ruvel::parseJson(text);
    EXPECT_EQ(read, Ruvel::Json::parse(text));
    EXPECT_EQ(read.dump(), Ruvel::Json::parse(text).dump());  // member order too
    EXPECT_EQ(read["files"].size(), 5000u);
    EXPECT_EQ(read["files"][4999]["sourceFile"], "W/f4999");
    EXPECT_EQ(read["u"].get<std::uint64_t>(), 18446744073709551615u);
}

TEST(JSONDocument, InvalidUtf8SerializesWithoutThrowing) {
    JSONDocument doc;
    doc.getDocument()["x"] = std::string("a\xFF" "b");
    std::string text;
    EXPECT_NO_THROW(text = doc.serialize());
    EXPECT_EQ(text.back(), '\n');
}

TEST(JSONDocument, BadTextThrowsRuvelExceptionAlsoCaughtAsTessanException) {
    for (const char* text : {"[1,", "{not json", "", "{\"a\":}"}) {
        JSONDocument doc;
        EXPECT_THROW(doc.parse(text), Ruvel::Exceptions::RuvelException) << text;
        EXPECT_THROW(doc.parse(text), Tessan::Exception) << text;
    }
}

namespace {

// depth arrays inside each other, the innermost holding inner.
std::string nested(size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

}  // namespace

TEST(JSONDocument, NestingIsLimitedWhateverTheShape) {
    const size_t limit = Ruvel::MAX_JSON_DEPTH;
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {nested(limit), true},
        {nested(limit + 1), false},
        {"{\"mid\":\"param\",\"x\":" + nested(limit - 1) + "}", true},
        {"{\"mid\":\"param\",\"x\":" + nested(limit) + "}", false},
        {nested(limit - 1, "{\"a\":{}}"), false},
        // Brackets inside a text are no nesting.
        {"[\"" + std::string(100000, '[') + "\"]", true},
        // Far past the limit, and unbalanced: refused, not a crash.
        {nested(200000), false},
        {std::string(1000000, '['), false},
    };
    for (const Case& c : cases) {
        JSONDocument doc;
        doc.getDocument()["kept"] = "1";
        if (c.accepted) {
            EXPECT_NO_THROW(doc.parse(c.text)) << c.text.size();
            EXPECT_FALSE(Ruvel::parseJsonOrDiscarded(c.text).is_discarded());
        } else {
            EXPECT_THROW(doc.parse(c.text), Ruvel::Exceptions::RuvelException) << c.text.size();
            EXPECT_EQ(doc.getDocument().get("kept").asString(), "1");  // unchanged
            EXPECT_TRUE(Ruvel::parseJsonOrDiscarded(c.text).is_discarded());
        }
    }
}

namespace {

// Copies of element in a list, as many as fit in size bytes of text.
std::string listOf(const std::string& element, size_t size) {
    std::string text = "[";
    text.reserve(size);
    while (text.size() + element.size() + 2 <= size) {
        text += element;
        text += ',';
    }
    text.back() = ']';
    return text;
}

// The bytes malloc holds for the program now.
size_t heapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

}  // namespace

// A document may count maxJsonCount of its text's length (JSON_VALUE_COUNT for every value,
// JSON_BLOCK_COUNT more for every array, object and string, JSON_KEY_COUNT for every key):
// one count more is refused, whatever the length.
TEST(JSONDocument, CountsAreBoundedByTheLengthOfItsText) {
    const size_t block = Ruvel::JSON_VALUE_COUNT + Ruvel::JSON_BLOCK_COUNT;
    struct Element {
        std::string text;
        size_t counted;
    };
    const Element elements[] = {
        {"[]", block},
        {R"("")", block},
        {"[0]", block + Ruvel::JSON_VALUE_COUNT},
        {R"([{"":0}])", 2 * block + Ruvel::JSON_KEY_COUNT + Ruvel::JSON_VALUE_COUNT},
    };
    const size_t longer = TestSupport::SANITIZED ? size_t(512) << 10 : size_t(2) << 20;
    for (const size_t length : {size_t(64) << 10, longer}) {
        const size_t allowed = Ruvel::maxJsonCount(length);
        for (const Element& e : elements) {
            // The list itself counts as an array.
            const size_t most = (allowed - block) / e.counted;
            for (const size_t count : {most, most + 1}) {
                std::string text = "[";
                for (size_t i = 0; i < count; ++i) text += e.text + ",";
                text.back() = ']';
                ASSERT_LE(text.size(), length);
                text.resize(length, ' ');
                EXPECT_EQ(!Ruvel::parseJsonOrDiscarded(text).is_discarded(), count == most)
                    << length << " " << e.text << " " << count;
            }
        }
    }
}

// Lists of numbers, names, small records and pairs, and objects nested as deep as allowed,
// are read at the largest length the servers take; lists of empty values are refused once
// long; and what an accepted tree really takes stays within maxJsonTree of its text. The
// bound is proportional to the length: the sanitized builds, many times slower, show it on
// documents of half a megabyte, the release build on 4 MiB (40 s at 16 MiB on two busy
// cores); JsonTreeBench reads the largest the servers take.
TEST(JSONDocument, TreeIsBoundedByTheLengthOfItsText) {
    const size_t large = TestSupport::SANITIZED ? 512u << 10 : 4u << 20;
    // Objects inside each other by one-letter keys, as deep as allowed in the list.
    std::string chain;
    for (int i = 2; i < Ruvel::MAX_JSON_DEPTH; ++i) chain += "{\"a\":";
    chain += "[1]" + std::string(Ruvel::MAX_JSON_DEPTH - 2, '}');
    struct Case {
        std::string element;
        bool accepted;
    };
    const Case cases[] = {
        {"\"CHARTS/CC/ENC_ROOT/GB/GB500123/GB500123.000\"", true},
        {R"({"sourceFile":"W/f123456","destinationPath":"CHARTS/f123456.korb"})", true},
        {R"({"code":"GB500123"})", true},
        {R"({"a":1})", true},
        {R"({"a":""})", true},
        {R"({"x":1,"y":2})", true},
        {"[1,2]", true},
        {"0", true},
        {"137", true},
        {"\"GB500123\"", true},
        {chain, true},
        {"{}", false},
        {"[]", false},
        {"\"\"", false},
        {"[1]", false},
        {R"({"":{}})", false},
        {nested(Ruvel::MAX_JSON_DEPTH - 1), false},
    };
    for (const Case& c : cases) {
        // A shape refused shows it at any length well past the base.
        const std::string text = listOf(c.element, c.accepted ? large : large / 4);
        const size_t before = heapInUse();
        Ruvel::Json tree = Ruvel::parseJsonOrDiscarded(text);
        const size_t held = heapInUse() - before;
        EXPECT_EQ(!tree.is_discarded(), c.accepted) << c.element.substr(0, 20) << " " << text.size();
        // The sanitizers' allocators report nothing to mallinfo.
        if (c.accepted && !TestSupport::SANITIZED) {
            EXPECT_LE(held, Ruvel::maxJsonTree(text.size())) << c.element.substr(0, 20);
        }
    }
    // Small documents of any shape are read.
    EXPECT_FALSE(Ruvel::parseJsonOrDiscarded(listOf("{}", 2048)).is_discarded());
    EXPECT_FALSE(Ruvel::parseJsonOrDiscarded(listOf(nested(Ruvel::MAX_JSON_DEPTH - 1), 4096))
                     .is_discarded());
    JSONDocument doc;
    const std::string refused = listOf("{}", large);
    EXPECT_THROW(doc.parse(refused), Ruvel::Exceptions::RuvelException);
}

// An object of many keys reads as the library's reader makes it (a repeated key keeps its
// place and takes the last value), and one of a hundred thousand keys is read in about the
// time of a list of as many values: the library's reader looks through the members for each
// key, which took it minutes for such an object.
TEST(JSONDocument, ObjectsOfManyKeysReadAsTheLibraryDoes) {
    std::string small = "{";
    for (int i = 0; i < 40; ++i) small += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    small += "\"k3\":\"again\",\"k39\":{\"k3\":1,\"k3\":2}}";
    const Ruvel::Json read = Ruvel::parseJson(small);
    EXPECT_EQ(read.dump(), Ruvel::Json::parse(small).dump());
    EXPECT_EQ(read["k3"], "again");

    // Keys repeated many times over, merged while the object is read: the same object.
    for (const int distinct : {1, 7, 100, 3000}) {
        std::string repeated = "{";
        for (int i = 0; i < 5000; ++i)
            repeated += "\"r" + std::to_string(i * 13 % distinct) + "\":" + std::to_string(i) + ",";
        repeated.back() = '}';
        const Ruvel::Json merged = Ruvel::parseJson(repeated);
        EXPECT_EQ(merged.dump(), Ruvel::Json::parse(repeated).dump()) << distinct;
        EXPECT_EQ(merged.size(), static_cast<size_t>(distinct));
    }

    std::string large = "{";
    constexpr int KEYS = 100000;
    for (int i = 0; i < KEYS; ++i)
        large += "\"CHARTS/f" + std::to_string(i) + ".korb\":\"2026-12-17T20:00:00Z\",";
    large += "\"CHARTS/f7.korb\":\"last\"}";
    const Ruvel::Json many = Ruvel::parseJson(large);
    EXPECT_EQ(many.size(), static_cast<size_t>(KEYS));
    EXPECT_EQ(many["CHARTS/f7.korb"], "last");
    EXPECT_EQ(std::next(many.begin(), 7).key(), "CHARTS/f7.korb");
    EXPECT_EQ(many["CHARTS/f99999.korb"], "2026-12-17T20:00:00Z");
}

TEST(JSONDocument, DeepFileIsALoadFailure) {
    TessanTest::TempDir dir;
    dir.write("deep.json", nested(200000));
    JSONDocument doc;
    EXPECT_THROW(doc.load(dir.file("deep.json")), Tessan::Exception);
}

TEST(JSONDocument, LoadAndSaveFailuresThrowTessanException) {
    TessanTest::TempDir dir;
    dir.write("garbage.json", "{not json");
    JSONDocument doc;
    EXPECT_THROW(doc.load(dir.file("missing.json")), Tessan::Exception);
    EXPECT_THROW(doc.load(dir.file("garbage.json")), Tessan::Exception);
    EXPECT_THROW(doc.save(dir.file("no/such/folder/x.json")), Tessan::Exception);
    // A folder in the way of the target.
    std::filesystem::create_directory(dir.file("taken"));
    std::filesystem::create_directory(dir.file("taken/inner"));
    EXPECT_THROW(doc.save(dir.file("taken")), Tessan::Exception);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              2);  // garbage.json and taken: no temporary file left behind
}

TEST(JSONDocument, SaveIsAtomicAndLoadsBack) {
    TessanTest::TempDir dir;
    const std::string path = dir.file("config.json");
    dir.write("config.json", "{\"old\":\"content\"}");

    JSONDocument doc;
    doc.getDocument()["Account"]["user"] = "u";
    doc.save(path, 0600);

    EXPECT_EQ(TessanTest::readFile(path), doc.serialize());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    size_t entries = 0;
    for (auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);

    JSONDocument loaded;
    loaded.load(path);
    EXPECT_EQ(loaded.getDocument().get("Account").get("user").asString(), "u");
}
