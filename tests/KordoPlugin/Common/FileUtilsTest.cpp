// Path and file helpers of the card handlers, on real files in a temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "Common/KordoPluginException.h"
#include "Common/KordoPluginFileUtils.h"
#include "Common/KordoPluginSourceQueue.h"
#include "Gondal/PrivateFiles.h"
#include "Gondal/Win32FileStream64.h"
#include "Gondal/Exception.h"
#include "TestFiles.h"
#include "TestSupport.h"

using namespace KordoPlugin;

TEST(KordoFileUtils, StringHelpers) {
    struct Case {
        std::string got, want;
    };
    const Case cases[] = {
        {replaceExtension("a.b.c", ".x"), "a.b.x"},
        {replaceExtension("abc", ".x"), ""},
        {getDirectory("abc"), ""},
        {getDirectory("d/e\\f"), "d/e"},
        {stripTrailingSeparator("E:\\\\", "\\/"), "E:\\"},
        {stripTrailingSeparator("/m/c/", "\\/"), "/m/c"},
        {stripTrailingSeparator("/m/c", "\\/"), "/m/c"},
        {ensureTrailingChar("a", '/'), "a/"},
        {ensureTrailingChar("a/", '/'), "a/"},
        {ensureLeadingBackslash("x\\y"), "\\x\\y"},
        {ensureLeadingBackslash("\\x"), "\\x"},
        {toBackslashes("a/b/c"), "a\\b\\c"},
        {toString(1234567.0), "1.23457e+06"},
        {toString(0.5), "0.5"},
        {getPathSeparator(), "/"},
        {joinPath("/media/c", "x"), "/media/c/x"},
        {joinPath("/", "x"), "/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    EXPECT_TRUE(isTopLevelPath("/"));
    EXPECT_TRUE(isTopLevelPath("E:"));
    EXPECT_TRUE(isTopLevelPath("E:\\"));
    EXPECT_FALSE(isTopLevelPath("/media/u/CARD"));
    EXPECT_FALSE(isTopLevelPath("E:\\dir"));
}

TEST(KordoFileUtils, CardPathsStayInsideTheCard) {
    const std::string root = "/media/u/CARD";
    EXPECT_EQ(cardPath(root, "charts/a.krb"), "/media/u/CARD/charts/a.krb");
    EXPECT_EQ(cardPath(root, "charts\\sub\\a.krb"), "/media/u/CARD/charts/sub/a.krb");
    EXPECT_EQ(cardPath(root + "/", "a..b/..c"), "/media/u/CARD/a..b/..c");
    for (const std::string bad :
         {"", "/etc/passwd", "\\etc", "C:\\x", "c:x", "..", "../x", "a/../../x", "a\\..\\b", "a/.."}) {
        EXPECT_FALSE(isSafeRelativePath(bad)) << bad;
        try {
            cardPath(root, bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const Exceptions::WrongArgument& e) {
            EXPECT_EQ(e.getDescription().rfind("Path outside the card: ", 0), 0u);
        }
    }
}

TEST(KordoFileUtils, FilesExistOnlyWhenTheyOpenAndAreNoFolders) {
    KordoTest::TempDir dir;
    KordoTest::writeFile(dir / "f.bin", "12345");
    EXPECT_TRUE(fileExists(dir / "f.bin"));
    EXPECT_FALSE(fileExists(dir.path()));
    EXPECT_FALSE(fileExists(dir / "missing"));
    EXPECT_EQ(fileSizeOf(dir / "f.bin"), 5u);
    EXPECT_THROW(fileSizeOf(dir / "missing"), Gondal::Exception);

    KordoTest::writeFile(dir / "ro.bin", "x");
    ::chmod((dir / "ro.bin").c_str(), 0444);
    EXPECT_TRUE(deleteFile(dir / "ro.bin"));
    EXPECT_FALSE(KordoTest::exists(dir / "ro.bin"));
    EXPECT_FALSE(deleteFile(dir / "ro.bin"));
}

TEST(KordoFileUtils, ListingsKeepEveryEntryAndRecursionListsFilesFirst) {
    KordoTest::TempDir dir;
    KordoTest::writeFile(dir / "x.txt", "1");
    KordoTest::writeFile(dir / "README", "no dot in the name");
    KordoTest::writeFile(dir / "sub/y.txt", "2");
    KordoTest::writeFile(dir / "sub/deep/z.txt", "3");

    auto sorted = [](std::list<std::string> l) {
        l.sort();
        return std::vector<std::string>(l.begin(), l.end());
    };
    EXPECT_EQ(sorted(listDirectory(dir.path(), LIST_FILES)),
              (std::vector<std::string>{"README", "x.txt"}));
    EXPECT_EQ(sorted(listDirectory(dir.path(), LIST_DIRECTORIES)),
              (std::vector<std::string>{".", "..", "sub"}));
    EXPECT_EQ(listDirectory(dir.path(), LIST_ALL).size(), 5u);
    EXPECT_TRUE(listDirectory(dir / "missing", LIST_ALL).empty());

    // Links on a card lead nowhere: a link back to the card root and one to a file outside.
    KordoTest::TempDir outside;
    KordoTest::writeFile(outside / "secret", "host file");
    ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "sub/loop").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "secret").c_str(), (dir / "sub/secret").c_str()), 0);
    EXPECT_EQ(listDirectory(dir / "sub", LIST_ALL).size(), 6u);

    const auto all = listFilesRecursive(dir.path());
    const std::vector<std::string> paths(all.begin(), all.end());
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(sorted({paths[0], paths[1]}),
              (std::vector<std::string>{dir / "README", dir / "x.txt"}));
    EXPECT_EQ(paths[2], dir / "sub/y.txt");
    EXPECT_EQ(paths[3], dir / "sub/deep/z.txt");
}

TEST(KordoFileUtils, CreateDirectoriesMakesOnlyTheMissingLevels) {
    KordoTest::TempDir dir;
    EXPECT_TRUE(createDirectories(dir / "A/B/C"));
    EXPECT_TRUE(KordoTest::exists(dir / "A/B/C"));
    EXPECT_TRUE(createDirectories(dir / "A/B/C/"));  // all there: nothing to do
    EXPECT_TRUE(createDirectories(dir / "A\\B"));     // a backslash separates too
    EXPECT_FALSE(createDirectories(""));
    KordoTest::writeFile(dir / "F", "a file");
    EXPECT_FALSE(createDirectories(dir / "F/G"));
}

TEST(KordoFileUtils, CardWritabilityProbe) {
    KordoTest::TempDir dir;
    KordoTest::makeDirs(dir / "card");
    KordoTest::writeFile(dir / "file", "");
    struct Case {
        std::string root;
        bool writable;
    };
    const Case cases[] = {
        {dir / "card", true},
        {dir / "file", false},  // a card root that is not a folder
        {dir / "missing", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isCardWritable(Gondal::Card(c.root)), c.writable) << c.root;
    }
    // The probe leaves nothing on the card.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "card"));

    // A card that refuses new files (as a write-protected one does).
    TestSupport::ImmutableFolder readOnly(dir / "card");
    if (!readOnly.isSet()) GTEST_SKIP() << "no immutable folders here";
    const bool writable = isCardWritable(Gondal::Card(dir / "card"));
    readOnly.release();
    EXPECT_FALSE(writable);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "card"));
}

TEST(KordoFileUtils, WritabilityProbeLeavesNothingBehind) {
    KordoTest::TempDir dir;
    EXPECT_TRUE(isDirectoryWritable(dir.path()));
    EXPECT_EQ(listDirectory(dir.path(), LIST_FILES).size(), 0u);
    // A card root that is not a folder cannot take the probe.
    KordoTest::writeFile(dir / "roCard", "");
    EXPECT_FALSE(isDirectoryWritable(dir / "roCard"));
    EXPECT_FALSE(isDirectoryWritable(dir / "missing"));
}

// The sources of a write come in their order, each open with its size, from the queue's own
// thread; one that cannot be opened (gone since the search) throws where it stands, and a
// queue given up half-way ends without waiting for the rest.
TEST(KordoSourceQueue, SourcesComeInOrderAndAFailedOneThrowsInItsPlace) {
    KordoTest::TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i) {
        paths.push_back(dir / ("s" + std::to_string(i)));
        KordoTest::writeFile(paths.back(), std::string(static_cast<size_t>(i), 'x'));
    }
    paths[25] = dir / "gone";
    struct Case {
        size_t take;  // sources taken before the queue goes
        bool failsAt25;
    };
    for (const Case& c : {Case{40, true}, Case{3, false}, Case{0, false}}) {
        SCOPED_TRACE(c.take);
        FolderCache cache(HOST_ROOT);
        SourceQueue queue(cache, paths);
        for (size_t i = 0; i < c.take; ++i) {
            if (i == 25) {
                EXPECT_THROW(queue.next(), Gondal::FileSystemException);
                continue;
            }
            SourceQueue::Source source = queue.next();
            ASSERT_TRUE(source.stream && source.stream->isOpen());
            EXPECT_EQ(source.size, i);
            EXPECT_EQ(source.stream->getSize(), i);
        }
    }
}

// A private file put under a source's name after the search looked at it is not opened:
// the open decides from the file it opened, not from the earlier look.
TEST(KordoSourceQueue, APrivateFilePutInPlaceAfterTheSearchIsNotOpened) {
    KordoTest::TempDir dir;
    KordoTest::writeFile(dir / "data/secret.key", "key");
    KordoTest::writeFile(dir / "charts/a.korb", "chart");
    FolderCache cache(HOST_ROOT);
    cache.keepOut(Gondal::PrivateFiles({dir / "data"}, {}, ""));
    uint64_t size = 0;
    ASSERT_TRUE(cache.fileExists(dir / "charts/a.korb", &size));
    EXPECT_FALSE(cache.fileExists(dir / "data/secret.key"));
    std::filesystem::remove(dir / "charts/a.korb");
    std::filesystem::create_hard_link(dir / "data/secret.key", dir / "charts/a.korb");
    Gondal::Win32FileStream64 stream;
    EXPECT_THROW(cache.open(stream, dir / "charts/a.korb"), Gondal::FileSystemException);
    EXPECT_FALSE(stream.isOpen());
}
