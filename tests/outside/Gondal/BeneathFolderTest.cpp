// A folder held open beneath a trusted root: names in it are created, opened, renamed and
// removed without following links, and files are copied into each other by the kernel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "Gondal/Beneath.h"
#include "Gondal/Exception.h"
#include "Gondal/Win32FileStream64.h"
#include "TempDir.h"

using Gondal::Beneath;
using Gondal::Win32FileStream64;

namespace {

// A card folder in a temporary one, links made in it, and the card held open beneath it.
class BeneathFolder : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(dir_ / "card"); }

    // Makes card/name a link to target, a name in the temporary folder.
    void link(const std::string& target, const std::string& name) {
        ASSERT_EQ(::symlink((dir_ / target).c_str(), (dir_ / ("card/" + name)).c_str()), 0)
            << name << ": " << std::strerror(errno);
    }
    void openCard() {
        folder_ = Beneath::Folder(dir_ / "card", "", false);
        ASSERT_TRUE(folder_.isOpen());
    }

    TempDir dir_;
    Beneath::Folder folder_;
};

}  // namespace

TEST_F(BeneathFolder, OpensOnlyFoldersReachedWithoutLinksAndMakesMissingOnes) {
    std::filesystem::create_directories(dir_ / "card/A");
    std::filesystem::create_directories(dir_ / "elsewhere");
    ASSERT_NO_FATAL_FAILURE(link("elsewhere", "L"));
    TempDir::write(dir_ / "card/F", "a file");

    EXPECT_TRUE(Beneath::Folder(dir_ / "card", "", false).isOpen());
    EXPECT_TRUE(Beneath::Folder(dir_ / "card", "A", false).isOpen());
    for (const char* rel : {"B", "L", "L/x", "F", "../card", "/tmp"}) {
        EXPECT_FALSE(Beneath::Folder(dir_ / "card", rel, false).isOpen()) << rel;
    }
    EXPECT_TRUE(Beneath::Folder(dir_ / "card", "B/C", true).isOpen());
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "card/B/C"));
    EXPECT_FALSE(Beneath::Folder(dir_ / "card", "L/made", true).isOpen());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere/made"));
}

TEST_F(BeneathFolder, NamesAreHandledInTheFolderAndLinksAsThemselves) {
    TempDir::write(dir_ / "outside.txt", "keep");
    ASSERT_NO_FATAL_FAILURE(link("outside.txt", "link"));
    ASSERT_NO_FATAL_FAILURE(openCard());

    // A new file, exclusive: never an existing name, never through a link.
    {
        Win32FileStream64 out;
        out.openIn(folder_, "new_TMP", "wx");
        EXPECT_EQ(out.write(5, "fresh"), 5u);
        EXPECT_EQ(out.getPath(), dir_ / "card/new_TMP");
    }
    for (const char* name : {"new_TMP", "link", "sub/x", "..", ""}) {
        Win32FileStream64 out;
        EXPECT_THROW(out.openIn(folder_, name, "wx"), Gondal::FileSystemException) << name;
    }
    Win32FileStream64 in;
    EXPECT_THROW(in.openIn(folder_, "link", "r"), Gondal::FileSystemException);
    EXPECT_EQ(TempDir::read(dir_ / "outside.txt"), "keep");

    std::uint64_t size = 0;
    EXPECT_EQ(folder_.kindOf("new_TMP", &size), Beneath::Kind::REGULAR);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(folder_.kindOf("link"), Beneath::Kind::LINK);
    EXPECT_EQ(folder_.kindOf("missing"), Beneath::Kind::MISSING);

    std::string reason;
    EXPECT_TRUE(folder_.rename("new_TMP", "new", reason));
    EXPECT_EQ(TempDir::read(dir_ / "card/new"), "fresh");
    EXPECT_FALSE(folder_.rename("new_TMP", "new", reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_FALSE(folder_.rename("new", "../escaped", reason));
    EXPECT_TRUE(folder_.sync());

    // A link goes as itself, a folder never.
    EXPECT_TRUE(folder_.removeFile("link"));
    EXPECT_EQ(TempDir::read(dir_ / "outside.txt"), "keep");
    std::filesystem::create_directories(dir_ / "card/sub");
    EXPECT_FALSE(folder_.removeFile("sub"));
    EXPECT_FALSE(folder_.removeFile("missing"));
}

// A file made without a name is not in its folder until it is named, goes when closed
// unnamed, and takes only a free name (a dangling link or a file of that name stays).
TEST_F(BeneathFolder, UnnamedFileAppearsOnlyUnderAFreeNameItIsGiven) {
    TempDir::write(dir_ / "card/taken", "old");
    ASSERT_NO_FATAL_FAILURE(link("nowhere", "dangling"));
    ASSERT_NO_FATAL_FAILURE(openCard());
    const auto entries = [&] { return Beneath::list(dir_ / "card", "").size(); };

    {
        Win32FileStream64 dropped;
        ASSERT_TRUE(dropped.openUnnamedIn(folder_, "dropped"));
        EXPECT_EQ(dropped.write(4, "gone"), 4u);
    }
    Win32FileStream64 out;
    ASSERT_TRUE(out.openUnnamedIn(folder_, "new_TMP"));
    EXPECT_EQ(out.getPath(), dir_ / "card/new_TMP");
    EXPECT_EQ(out.write(5, "fresh"), 5u);
    EXPECT_EQ(entries(), 2u);

    struct Case {
        const char* name;
        int error;
    } refused[] = {{"taken", EEXIST}, {"dangling", EEXIST}, {"sub/x", EINVAL}, {"..", EINVAL}, {"", EINVAL}};
    for (const auto& c : refused) {
        errno = 0;
        const bool named = out.nameIn(folder_, c.name);
        const int error = errno;
        EXPECT_FALSE(named) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    EXPECT_EQ(TempDir::read(dir_ / "card/taken"), "old");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));

    ASSERT_TRUE(out.nameIn(folder_, "new"));
    out.close();
    EXPECT_EQ(TempDir::read(dir_ / "card/new"), "fresh");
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
