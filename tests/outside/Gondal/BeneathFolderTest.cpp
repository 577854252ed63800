// A folder held open beneath a trusted root: names in it are created, opened, renamed and
// removed without following links, and files are copied into each other by the kernel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <string>

#include "Gondal/Beneath.h"
#include "Gondal/Exception.h"
#include "Gondal/Win32FileStream64.h"
#include "TempDir.h"

using Gondal::Beneath;
using Gondal::Win32FileStream64;

TEST(BeneathFolder, OpensOnlyFoldersReachedWithoutLinksAndMakesMissingOnes) {
    TempDir dir;
    std::filesystem::create_directories(dir / "card/A");
    std::filesystem::create_directories(dir / "elsewhere");
    ::symlink((dir / "elsewhere").c_str(), (dir / "card/L").c_str());
    TempDir::write(dir / "card/F", "a file");

    EXPECT_TRUE(Beneath::Folder(dir / "card", "", false).isOpen());
    EXPECT_TRUE(Beneath::Folder(dir / "card", "A", false).isOpen());
    for (const char* rel : {"B", "L", "L/x", "F", "../card", "/tmp"}) {
        EXPECT_FALSE(Beneath::Folder(dir / "card", rel, false).isOpen()) << rel;
    }
    EXPECT_TRUE(Beneath::Folder(dir / "card", "B/C", true).isOpen());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "card/B/C"));
    EXPECT_FALSE(Beneath::Folder(dir / "card", "L/made", true).isOpen());
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere/made"));
}

TEST(BeneathFolder, NamesAreHandledInTheFolderAndLinksAsThemselves) {
    TempDir dir;
    std::filesystem::create_directories(dir / "card");
    TempDir::write(dir / "outside.txt", "keep");
    ::symlink((dir / "outside.txt").c_str(), (dir / "card/link").c_str());
    Beneath::Folder folder(dir / "card", "", false);
    ASSERT_TRUE(folder.isOpen());

    // A new file, exclusive: never an existing name, never through a link.
    {
        Win32FileStream64 out;
        out.openIn(folder, "new_TMP", "wx");
        EXPECT_EQ(out.write(5, "fresh"), 5u);
        EXPECT_EQ(out.getPath(), dir / "card/new_TMP");
    }
    for (const char* name : {"new_TMP", "link", "sub/x", "..", ""}) {
        Win32FileStream64 out;
        EXPECT_THROW(out.openIn(folder, name, "wx"), Gondal::FileSystemException) << name;
    }
    Win32FileStream64 in;
    EXPECT_THROW(in.openIn(folder, "link", "r"), Gondal::FileSystemException);
    EXPECT_EQ(TempDir::read(dir / "outside.txt"), "keep");

    std::uint64_t size = 0;
    EXPECT_EQ(folder.kindOf("new_TMP", &size), Beneath::Kind::REGULAR);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(folder.kindOf("link"), Beneath::Kind::LINK);
    EXPECT_EQ(folder.kindOf("missing"), Beneath::Kind::MISSING);

    std::string reason;
    EXPECT_TRUE(folder.rename("new_TMP", "new", reason));
    EXPECT_EQ(TempDir::read(dir / "card/new"), "fresh");
    EXPECT_FALSE(folder.rename("new_TMP", "new", reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_FALSE(folder.rename("new", "../escaped", reason));
    EXPECT_TRUE(folder.sync());

    // A link goes as itself, a folder never.
    EXPECT_TRUE(folder.removeFile("link"));
    EXPECT_EQ(TempDir::read(dir / "outside.txt"), "keep");
    std::filesystem::create_directories(dir / "card/sub");
    EXPECT_FALSE(folder.removeFile("sub"));
    EXPECT_FALSE(folder.removeFile("missing"));
}

// A file made without a name is not in its folder until it is named, goes when closed
// unnamed, and takes only a free name (a dangling link or a file of that name stays).
TEST(BeneathFolder, UnnamedFileAppearsOnlyUnderAFreeNameItIsGiven) {
    TempDir dir;
    std::filesystem::create_directories(dir / "card");
    TempDir::write(dir / "card/taken", "old");
    ::symlink((dir / "nowhere").c_str(), (dir / "card/dangling").c_str());
    Beneath::Folder folder(dir / "card", "", false);
    ASSERT_TRUE(folder.isOpen());
    const auto entries = [&] { return Beneath::list(dir / "card", "").size(); };

    {
        Win32FileStream64 dropped;
        ASSERT_TRUE(dropped.openUnnamedIn(folder, "dropped"));
        EXPECT_EQ(dropped.write(4, "gone"), 4u);
    }
    Win32FileStream64 out;
    ASSERT_TRUE(out.openUnnamedIn(folder, "new_TMP"));
    EXPECT_EQ(out.getPath(), dir / "card/new_TMP");
    EXPECT_EQ(out.write(5, "fresh"), 5u);
    EXPECT_EQ(entries(), 2u);

    struct Case {
        const char* name;
        int error;
    } refused[] = {{"taken", EEXIST}, {"dangling", EEXIST}, {"sub/x", EINVAL}, {"..", EINVAL}, {"", EINVAL}};
    for (const auto& c : refused) {
        errno = 0;
        EXPECT_FALSE(out.nameIn(folder, c.name)) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
    }
    EXPECT_EQ(TempDir::read(dir / "card/taken"), "old");
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));

    ASSERT_TRUE(out.nameIn(folder, "new"));
    out.close();
    EXPECT_EQ(TempDir::read(dir / "card/new"), "fresh");
    EXPECT_EQ(entries(), 3u);
    EXPECT_EQ(Beneath::Folder().openUnnamed(), -1);
}

TEST(Win32FileStream64, KernelCopyMovesBothPositionsAndStopsAtTheSourceEnd) {
    TempDir dir;
    std::string text(300000, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + 1);
    TempDir::write(dir / "source", text);
    Win32FileStream64 in(dir / "source", "r");
    Win32FileStream64 out(dir / "copy", "w");

    std::size_t copied = 0;
    ASSERT_TRUE(out.copyFrom(in, 100000, copied));
    EXPECT_EQ(copied, 100000u);
    EXPECT_EQ(in.tell(), 100000u);
    EXPECT_EQ(out.tell(), 100000u);
    ASSERT_TRUE(out.copyFrom(in, 250000, copied));
    EXPECT_EQ(copied, 200000u);  // the source ended
    out.close();
    EXPECT_EQ(TempDir::read(dir / "copy"), text);
}
