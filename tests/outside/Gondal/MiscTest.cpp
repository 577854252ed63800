/*
 * Tests a set of small helpers: splitting text, hex and UTF-8 conversion, a timer, the settings
 * taken from the environment, and file system queries. The text tests compare fixed inputs with
 * fixed results. The settings test changes the environment and the logger of the whole process and
 * ends by returning to the defaults. The file system tests work in temporary folders, and the last
 * one runs once per kind of card image, mounted for the purpose.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "CardImage.h"
#include "Gondal/Converter.h"
#include "Gondal/DeveloperConfig.h"
#include "Gondal/Exception.h"
#include "Gondal/Tokenizer.h"
#include "Gondal/Win32FileSystem.h"
#include "Gondal/Win32Timer.h"
#include "Pexo/Logger.h"
#include "TempDir.h"

TEST(Tokenizer, SkipsEmptyParts) {
    struct Case {
        const char* text;
        const char* delimiters;
        std::vector<std::string> parts;
    } cases[] = {
        {"\\a\\\\b\\", "\\", {"a", "b"}},
        {"C:\\charts\\..", "\\", {"C:", "charts", ".."}},
        {"", "\\", {}},
        {"\\\\\\", "\\", {}},
        {"a,b;c", ",;", {"a", "b", "c"}},
        {"no delimiters", "", {"no delimiters"}},
    };
    for (const Case& c : cases) {
        // The second argument is a set of single characters, not one separator string: ",;" splits
        // "a,b;c" at both. An empty set splits nothing.
        Gondal::Tokenizer tokens(c.text, c.delimiters);
        EXPECT_EQ(tokens.countTokens(), c.parts.size()) << c.text;
        std::vector<std::string> got;
        while (tokens.hasMoreTokens()) got.push_back(tokens.nextToken());
        EXPECT_EQ(got, c.parts) << c.text;
        // Asking past the end gives an empty string and does not throw. As empty parts are
        // skipped, an empty result can't be mistaken for a part.
        EXPECT_EQ(tokens.nextToken(), "");
    }
}

TEST(Converter, HexIsLowercaseTwoDigitsPerByte) {
    // 0x0f needs its leading zero, 0xA0 shows the lowercase letters, and 0x00 must not end the
    // input.
    const unsigned char bytes[] = {0x00, 0x0f, 0xA0, 0xff, 0x5c};
    EXPECT_EQ(Gondal::Converter::convertBytesArrayToHexString(bytes, sizeof bytes), "000fa0ff5c");
    EXPECT_EQ(Gondal::Converter::convertBytesArrayToHexString(nullptr, 0), "");
    EXPECT_EQ(Gondal::Converter::convertBytesArrayToHexString(std::string("\x01\x02", 2)), "0102");
}

TEST(Converter, LowerCaseChangesOnlyAsciiLetters) {
    // The byte C4 is a capital letter in Latin-1 but not in ASCII, so it has to stay. Changing it
    // would also damage UTF-8 text, where such a byte is part of a longer sequence.
    EXPECT_EQ(Gondal::Converter::lowerCase("LocalHost:80 \xC4Z"), "localhost:80 \xC4z");
}

TEST(Converter, NarrowAndWideRoundTripAndBadBytesBecomeReplacements) {
    const std::string text = "Kartenkarte \xc3\xa4\xe2\x82\xac\xf0\x9f\x97\xba /\\";  // ä € 🗺
    // The text holds sequences of two, three and four bytes. The last becomes a single wchar_t, as
    // that has 32 bits on Linux.
    std::wstring wide = Gondal::toWide(text);
    EXPECT_EQ(wide, L"Kartenkarte \u00e4\u20ac\U0001F5FA /\\");
    EXPECT_EQ(Gondal::toNarrow(wide), text);

    // The literals are split because a b right after \xff would be read as another hex digit. Only
    // the bad byte is replaced; its neighbours stay.
    EXPECT_EQ(Gondal::toWide("a\xff" "b"), L"a\ufffd" L"b");
    EXPECT_EQ(Gondal::toWide("\xe2\x82"), L"\ufffd");          // cut short
    EXPECT_EQ(Gondal::toWide("\xc0\xaf"), L"\ufffd\ufffd");    // overlong "/": no lead byte
    // D800 is half of a surrogate pair and has no UTF-8 form of its own, so the bytes of U+FFFD
    // stand in for it.
    EXPECT_EQ(Gondal::toNarrow(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xef\xbf\xbd");
}

TEST(Win32Timer, IsMonotonicMilliseconds) {
    double first = Gondal::Win32Timer::system(3);
    Gondal::Win32Timer::system();
    double second = Gondal::Win32Timer::system(3);
    // Equal values are allowed, since both readings may fall into the same tick.
    EXPECT_GE(second, first);
    EXPECT_GT(first, 0.0);
}

TEST(DeveloperConfig, DefaultsAndEnvironmentOverrides) {
    // Variables set in the shell that runs the tests would otherwise override the defaults checked
    // first. initConfig reads the environment anew on each call, so every stage below changes
    // variables and then calls it.
    for (const char* name : {"VEXA_DEV_ENVIRONMENT", "VEXA_DEV_LOG_LEVEL", "VEXA_DEV_LOG", "VEXA_DEV_UPDATER"})
        ::unsetenv(name);
    Gondal::DeveloperConfig::initConfig(0);
    EXPECT_EQ(Gondal::DeveloperConfig::environment(), 4);
    EXPECT_EQ(Gondal::DeveloperConfig::logLevel(), 3);
    EXPECT_FALSE(Gondal::DeveloperConfig::devLogEnabled());
    EXPECT_TRUE(Gondal::DeveloperConfig::updaterEnabled());
    EXPECT_EQ(Gondal::DeveloperConfig::envToString(4), "production");
    EXPECT_EQ(Gondal::DeveloperConfig::logLevelToString(3), "info");
    EXPECT_EQ(Gondal::DeveloperConfig::envToString(9), "9");

    ::setenv("VEXA_DEV_ENVIRONMENT", "1", 1);
    ::setenv("VEXA_DEV_LOG_LEVEL", "1", 1);
    ::setenv("VEXA_DEV_LOG", "on", 1);
    ::setenv("VEXA_DEV_UPDATER", "false", 1);
    Gondal::DeveloperConfig::initConfig(0);
    EXPECT_EQ(Gondal::DeveloperConfig::environment(), 1);
    EXPECT_EQ(Gondal::DeveloperConfig::logLevel(), 1);
    // initConfig hands the level on to the shared logger as well.
    EXPECT_EQ(Pexo::Logger::instance().minLevel(), 1);
    EXPECT_TRUE(Gondal::DeveloperConfig::devLogEnabled());
    EXPECT_FALSE(Gondal::DeveloperConfig::updaterEnabled());

    ::setenv("VEXA_DEV_LOG_LEVEL", "loud", 1);  // unreadable: the preset's value stays
    ::setenv("VEXA_DEV_ENVIRONMENT", "17", 1);  // unknown environments are production
    // The level was 1 after the previous call. Getting 3 now shows that an unreadable value falls
    // back to the preset of the environment in force, here production, and not to what was set
    // before.
    Gondal::DeveloperConfig::initConfig(0);
    EXPECT_EQ(Gondal::DeveloperConfig::logLevel(), 3);
    EXPECT_EQ(Gondal::DeveloperConfig::environment(), 4);

    // Removing the variables alone would leave the last settings in force, so initConfig runs once
    // more for the tests that follow in this process.
    for (const char* name : {"VEXA_DEV_ENVIRONMENT", "VEXA_DEV_LOG_LEVEL", "VEXA_DEV_LOG", "VEXA_DEV_UPDATER"})
        ::unsetenv(name);
    Gondal::DeveloperConfig::initConfig(0);
}

TEST(Win32FileSystem, SpaceOfAFolderAndTheMessagesOfFailures) {
    TempDir dir;
    std::uint64_t total = Gondal::Win32FileSystem::getTotalSpace(dir.path());
    std::uint64_t free = Gondal::Win32FileSystem::getFreeSpace(dir.path());
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);
    try {
        // The exact texts are compared because the two queries throw the same type and differ only
        // in their message.
        Gondal::Win32FileSystem::getFreeSpace(dir / "missing");
        FAIL();
    } catch (const Gondal::FileSystemException& e) {
        EXPECT_EQ(e.getMessage(), "Failed to get free space info!");
    }
    try {
        Gondal::Win32FileSystem::getTotalSpace(dir / "missing");
        FAIL();
    } catch (const Gondal::FileSystemException& e) {
        EXPECT_EQ(e.getMessage(), "Failed to get total space info!");
    }
}

TEST(Win32FileSystem, RemoveDirectoryNeverTakesContents) {
    TempDir dir;
    ASSERT_TRUE(Gondal::Win32FileSystem::createDirectory(dir / "full"));
    EXPECT_FALSE(Gondal::Win32FileSystem::createDirectory(dir / "full"));
    ASSERT_TRUE(Gondal::Win32FileSystem::createDirectory(dir / "full/sub"));
    TempDir::write(dir / "full/sub/chart.bin", "data");
    // Two cases of a folder in use: "full" holds just an empty-looking level, the folder "sub",
    // while "sub" holds a file. Both refusals must leave the file as it was.
    EXPECT_FALSE(Gondal::Win32FileSystem::removeDirectory(dir / "full"));
    EXPECT_FALSE(Gondal::Win32FileSystem::removeDirectory(dir / "full/sub"));
    EXPECT_EQ(TempDir::read(dir / "full/sub/chart.bin"), "data");

    // removeFile does not take folders. From here the tree goes from the inside out, as each
    // folder can be removed only once it is empty.
    EXPECT_FALSE(Gondal::Win32FileSystem::removeFile(dir / "full/sub"));
    EXPECT_TRUE(Gondal::Win32FileSystem::removeFile(dir / "full/sub/chart.bin"));
    EXPECT_TRUE(Gondal::Win32FileSystem::removeDirectory(dir / "full/sub"));
    EXPECT_TRUE(Gondal::Win32FileSystem::removeDirectory(dir / "full"));
    EXPECT_FALSE(Gondal::Win32FileSystem::isDirectory(dir / "full"));
}

TEST(Win32FileSystem, FilesExistOnlyWhenTheyOpenAndAreNoFolder) {
    TempDir dir;
    TempDir::write(dir / "README", "x");
    EXPECT_TRUE(Gondal::Win32FileSystem::fileExists(dir / "README"));
    EXPECT_FALSE(Gondal::Win32FileSystem::fileExists(dir.path()));
    EXPECT_FALSE(Gondal::Win32FileSystem::fileExists(dir / "missing"));
    // The name is longer than Linux allows, so the lookup fails with an error other than "not
    // found". The answer is still a plain false.
    EXPECT_FALSE(Gondal::Win32FileSystem::fileExists(std::string(5000, 'a')));
    EXPECT_TRUE(Gondal::Win32FileSystem::isDirectory(dir.path()));
    EXPECT_FALSE(Gondal::Win32FileSystem::isDirectory(dir / "README"));
}

TEST(Win32FileSystem, ListingKeepsEveryEntry) {
    TempDir dir;
    TempDir::write(dir / "README", "x");  // no dot in the name
    TempDir::write(dir / "chart.7cb", "x");
    ::mkdir((dir / "folder").c_str(), 0755);
    auto entries = Gondal::Win32FileSystem::listDirectory(dir.path());
    std::vector<std::pair<std::string, bool>> seen;
    for (const auto& entry : entries) seen.emplace_back(entry.name, entry.isDirectory);
    // The order of a listing is not fixed, so it is sorted for the comparison; capitals come
    // before small letters. The entries "." and ".." are part of the result, so code that descends
    // into folders has to skip them.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                        {".", true}, {"..", true}, {"README", false}, {"chart.7cb", false}, {"folder", true}}));
    EXPECT_THROW(Gondal::Win32FileSystem::listDirectory(dir / "missing"), Gondal::FileSystemException);
}

// The kind of a card's file system, which the write's file-size limit is looked up by: the
// kernel's name, a FUSE driver's own, and for a FUSE driver on a block device (exfat-fuse on
// a loop device) what the device holds. Where a kind cannot be mounted here, skipped.
class FileSystemType : public ::testing::TestWithParam<TestSupport::CardKind> {};

TEST_P(FileSystemType, NamesTheCardsFileSystem) {
    static const std::map<std::string, std::string> expected = {
        {"ext4", "ext4"}, {"fat32", "fusefat"}, {"exfat", "exfat"}};
    TempDir dir;
    std::filesystem::create_directory(dir / "card");
    // The image, 36 MiB large, lies beside the mount point and not in it, where the mount would
    // cover it.
    TestSupport::CardImage card(GetParam(), dir / "card.img", dir / "card", 36u << 20);
    if (!card.reason().empty()) GTEST_SKIP() << card.reason();
    std::filesystem::create_directory(dir / "card/CHARTS");
    // Asked for a folder below the mount point, which is not itself a mount. at() throws for a
    // kind without an entry, so a new card kind needs one in the map above.
    EXPECT_EQ(Gondal::Win32FileSystem::fileSystemType(dir / "card/CHARTS"), expected.at(GetParam().name));
    card.unmount();
    // After unmounting, the same path is an ordinary folder of the temporary folder's file system.
    // An answer remembered per path would be wrong here.
    EXPECT_EQ(Gondal::Win32FileSystem::fileSystemType(dir / "card"),
              Gondal::Win32FileSystem::fileSystemType(dir.path()));
    EXPECT_EQ(Gondal::Win32FileSystem::fileSystemType(dir / "missing"), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileSystemType, ::testing::ValuesIn(TestSupport::CARD_KINDS),
                         [](const ::testing::TestParamInfo<TestSupport::CardKind>& kind) {
                             // GoogleTest puts this name at the end of the test's name, and it
                             // must be unique and made of letters, digits and underscores.
                             return std::string(kind.param.name);
                         });
