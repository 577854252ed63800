// The folder helpers of the settings page on real folders, and the one-step path rebuild.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ExtraSupport.h"
#include "RequestListeners/ApplySettings.h"
#include "ServerTestSupport.h"

using RequestListeners::ApplySettings;
namespace fs = std::filesystem;

namespace {

// Exercises the static helpers of ApplySettings directly: the path and identifier checks work on
// plain strings, while the listing and write tests run on real folders in a TempDir that each such
// test makes for itself. The constant is there for its initializer, which asks for the shared test
// environment during static initialization.
const bool registered = ExtraTest::ensureEnvironment();

TEST(SettingsFolders, RebuildsThePathOfOneBrowseStep) {
    struct Case {
        const char* path;
        const char* folder;
        // Passed in per case, so Windows and POSIX paths are both checked on whichever platform
        // runs the test.
        const char* separator;
        const char* expected;
    };
    // Trailing and doubled separators count as one: "/srv//maps/" with ".." gives "/srv". Going up
    // from "/" stays there, whereas "C:\" ends in an empty path.
    const Case cases[] = {
        {"C:\\Maps", "Charts", "\\", "C:\\Maps\\Charts"},
        {"C:\\Maps", "..", "\\", "C:"},
        {"C:\\Maps\\", "", "\\", "C:\\Maps"},
        {"\\", "x", "\\", "\\x"},
        {"\\a", "..", "\\", "\\"},
        {"C:\\", "..", "\\", ""},
        {"/srv/maps", "Charts", "/", "/srv/maps/Charts"},
        {"/srv//maps/", "..", "/", "/srv"},
        {"/", "..", "/", "/"},
        {"/", "media", "/", "/media"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ApplySettings::rebuildPath(c.path, c.folder, c.separator), c.expected)
            << c.path << " + " << c.folder;
    }
    // An empty name is refused here, although rebuildPath accepts an empty folder and keeps the
    // path.
    for (const char* bad : {"", "a/b", "../.."}) {
        EXPECT_FALSE(ApplySettings::isSingleName(bad, "/")) << bad;
    }
    // The explicit length keeps the embedded null; without it the string would be just "a".
    EXPECT_FALSE(ApplySettings::isSingleName(std::string("a\0b", 3), "/"));
    EXPECT_TRUE(ApplySettings::isSingleName("..", "/"));
}

TEST(SettingsFolders, ListsSubFoldersWithDotsSorted) {
    ServerTest::TempDir dir;
    // Created in reverse order, so that the expected order does not simply follow creation.
    fs::create_directories(dir.path() + "/b");
    fs::create_directories(dir.path() + "/a");
    dir.write("file.txt", "x");
    std::vector<std::string> names;
    ASSERT_TRUE(ApplySettings::getSubFolders(dir.path(), names));
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "b"}));
    EXPECT_FALSE(ApplySettings::getSubFolders(dir.path() + "/missing", names));
    EXPECT_FALSE(ApplySettings::getSubFolders(dir.path() + "/file.txt", names));
}

TEST(SettingsFolders, WriteTestLeavesNothingAndNeverWritesThroughAPlantedFile) {
    ServerTest::TempDir dir;
    const std::string marker = ApplySettings::MARKER_FILE;
    // Without CHARTS the marker goes to the folder itself; with it, into CHARTS.
    EXPECT_TRUE(ApplySettings::isFolderWritable(dir.path()));
    fs::create_directories(dir.path() + "/CHARTS");
    dir.write("victim.txt", "precious");
    // Opening the marker for writing through this link would change victim.txt.
    fs::create_symlink(dir.path() + "/victim.txt", dir.path() + "/CHARTS/" + marker);
    EXPECT_TRUE(ApplySettings::isFolderWritable(dir.path()));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path() + "/CHARTS"))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{marker});  // only the planted link
    std::ifstream in(dir.path() + "/victim.txt");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "precious");
    EXPECT_FALSE(ApplySettings::isFolderWritable(dir.path() + "/missing"));
}

TEST(SettingsFolders, ReadOnlyFolderIsNotWritable) {
    ServerTest::TempDir dir;
    const std::string folder = dir.path() + "/ro";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0555);
    // Mode bits do not stop root, so the real access decides whether the test means anything.
    if (::access(folder.c_str(), W_OK) == 0) {
        ::chmod(folder.c_str(), 0755);
        // The skip returns from the test, so the mode is restored before it.
        GTEST_SKIP() << "this user writes into read-only folders (root)";
    }
    // A non-fatal check, so the mode is restored even when it fails.
    EXPECT_FALSE(ApplySettings::isFolderWritable(folder));
    ::chmod(folder.c_str(), 0755);
}

TEST(SettingsFolders, LanguageMustBeAPlainLocaleId) {
    for (const char* good : {"de", "en_EN", "pt-BR"}) EXPECT_TRUE(ApplySettings::isLanguageId(good));
    for (const char* bad : {"", "de\";alert(1)//", "../x", "d", "de&lang=x"})
        EXPECT_FALSE(ApplySettings::isLanguageId(bad)) << bad;
}

}  // namespace
