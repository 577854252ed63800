// A card held for an operation: its root opened with no link followed in any piece, and
// every call on it made beneath the folder held, whatever is put at its path afterwards.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Gondal/Card.h"
#include "Gondal/Exception.h"
#include "Gondal/Win32FileSystem.h"
#include "TempDir.h"

using Gondal::Beneath;
using Gondal::Card;
namespace fs = std::filesystem;

TEST(Card, NoPieceOfTheRootIsFollowedWhenItIsALink) {
    TempDir dir;
    fs::create_directories(dir / "real/card");
    fs::create_directory_symlink(dir / "real", dir / "parent");
    fs::create_directory_symlink(dir / "real/card", dir / "real/last");
    struct Case {
        std::string root;
        bool opens;
    };
    const Case cases[] = {
        {dir / "real/card", true},
        {dir / "real/card/", true},
        {dir / "parent/card", false},  // a link above the card's own folder
        {dir / "real/last", false},
        {dir / "real/last/", false},
        {dir / "missing", false},
    };
    for (const Case& c : cases) {
        const Card card(c.root);
        EXPECT_EQ(card.isOpen(), c.opens) << c.root;
        std::uint64_t device = 0, inode = 0;
        EXPECT_EQ(Card::identityOf(c.root, device, inode), c.opens) << c.root;
        // A card that did not open answers nothing, and makes nothing.
        if (!c.opens) {
            EXPECT_EQ(card.kindOf(""), Beneath::Kind::MISSING) << c.root;
            EXPECT_FALSE(card.makeFolders("CHARTS")) << c.root;
            int error = 0;
            EXPECT_FALSE(card.sync(error)) << c.root;
            EXPECT_THROW(card.freeSpace(), Gondal::FileSystemException) << c.root;
        }
    }
    EXPECT_FALSE(fs::exists(dir / "real/card/CHARTS"));
}

TEST(Card, CallsGoToTheFolderHeldNotToWhatIsPutAtItsPathLater) {
    TempDir dir;
    fs::create_directories(dir / "card");
    TempDir::write(dir / "card/a.korb", "held");
    Card card(dir / "card");
    ASSERT_TRUE(card.isOpen());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "card").c_str(), &st), 0);
    std::uint64_t device = 0, inode = 0;
    ASSERT_TRUE(card.identity(device, inode));
    EXPECT_EQ(inode, static_cast<std::uint64_t>(st.st_ino));
    // The type is read through the held folder, the same the mount table gives its path.
    EXPECT_EQ(card.fileSystemType(), Gondal::Win32FileSystem::fileSystemType(dir.path()));
    EXPECT_FALSE(card.fileSystemType().empty());

    fs::rename(dir / "card", dir / "moved");
    fs::create_directories(dir / "card");
    std::uint64_t size = 0;
    EXPECT_EQ(card.kindOf("a.korb", &size), Beneath::Kind::REGULAR);
    EXPECT_EQ(size, 4u);
    EXPECT_TRUE(card.makeFolders("CHARTS/EU"));
    EXPECT_TRUE(fs::is_directory(dir / "moved/CHARTS/EU"));
    EXPECT_TRUE(fs::is_empty(dir / "card"));
    const auto files = card.listFileSizes();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, (dir / "card") + "/a.korb");
    EXPECT_GT(card.totalSpace(), 0u);
    int error = -1;
    EXPECT_TRUE(card.sync(error));
    EXPECT_EQ(error, 0);

    // Let go, the card answers nothing more.
    card.release();
    EXPECT_EQ(card.kindOf("a.korb"), Beneath::Kind::MISSING);
}
