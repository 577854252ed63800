// The card-reader erase: listed files go, their folders only when nothing but empty
// folders is left in them, and nothing else on the card is touched.
#include "HandlerFixture.h"
#include "HeldOpen.h"

#include <filesystem>

namespace KordoTest {
namespace {

using Lines = std::vector<std::string>;

class EraseCard : public CardFixture {
protected:
    // Sends the whole list as one request, because the erase looks at every entry before it
    // deletes the first. Tests that erase more than once clear the recorder in between, so that
    // the lines compared belong to one run.
    Lines erase(const std::vector<std::string>& files) {
        Drovane::Files2Erase list;
        list.setDevice(card_);
        for (const auto& file : files) list.addFile(file);
        Drovane::Requests::EraseCard request;
        request.setOperationCode("op1");
        request.setFiles2Erase(list);
        return run(KordoPlugin::OPERATION_ERASE, request, "EraseCard");
    }
};

TEST_F(EraseCard, FoldersGoOnlyWhenNothingButEmptyFoldersRemain) {
    writeFile(card_ + "/CH/a.bin", "abc");
    writeFile(card_ + "/CH/b.bin", "defg");
    // Leaves the file read-only for its owner. On a POSIX system removing a file depends on the
    // rights of its folder, not its own, so the erase is still expected to succeed.
    std::filesystem::permissions(card_ + "/CH/b.bin", std::filesystem::perms::owner_read);
    writeFile(card_ + "/D/e.bin", "12345");
    std::filesystem::create_directories(card_ + "/D/empty/deeper");
    writeFile(card_ + "/K/x.bin", "x");
    writeFile(card_ + "/K/sub/y.bin", "kept: not on the list");
    writeFile(card_ + "/L/x.bin", "x");
    std::filesystem::create_directories(temp_ + "/elsewhere");
    std::filesystem::create_directory_symlink(temp_ + "/elsewhere", card_ + "/L/link");

    // Only one of the two files in CH is listed, so the folder has to survive this first run; the
    // second run takes b.bin and with it the folder.
    Lines lines = erase({"CH/a.bin"});
    EXPECT_EQ(lines, (Lines{"EraseCardInit 3 erasing", "EraseCardProgress 3 " + card_ + "/CH/a.bin erasing",
                            "EraseCard success"}));
    EXPECT_TRUE(exists(card_ + "/CH/b.bin"));

    recorder_.clear();
    // The sizes are 4, 5, 1 and 1 bytes, so Init says 11 and the progress adds up to 4, 9, 10 and
    // 11. The first path also checks that a backslash is accepted as a separator.
    lines = erase({"CH\\b.bin", "D/e.bin", "K/x.bin", "L/x.bin"});
    EXPECT_EQ(lines, (Lines{"EraseCardInit 11 erasing", "EraseCardProgress 4 " + card_ + "/CH/b.bin erasing",
                            "EraseCardProgress 9 " + card_ + "/D/e.bin erasing",
                            "EraseCardProgress 10 " + card_ + "/K/x.bin erasing",
                            "EraseCardProgress 11 " + card_ + "/L/x.bin erasing", "EraseCard success"}));
    // CH emptied, D held only empty folders: both gone. K keeps its sub-folder's file, L
    // its link, which is neither followed nor removed.
    EXPECT_EQ(tree(card_), (Lines{"K/", "K/sub/", "K/sub/y.bin", "L/", "L/link"}));
    EXPECT_TRUE(std::filesystem::is_directory(temp_ + "/elsewhere"));
}

// EMPTY stays because no listed file was in it: only folders that lead to an erased file are
// candidates for removal. In the second run CH goes, which leaves the root with nothing but an
// empty folder. That would be enough to remove any folder below it, so the clean-up has to stop at
// the root.
TEST_F(EraseCard, LastRootFileKeepsEveryOtherFolderAndTheRoot) {
    writeFile(card_ + "/r.bin", "root file");
    writeFile(card_ + "/CH/b.bin", "chart");
    std::filesystem::create_directories(card_ + "/EMPTY");
    EXPECT_EQ(erase({"r.bin"}).back(), "EraseCard success");
    EXPECT_EQ(tree(card_), (Lines{"CH/", "CH/b.bin", "EMPTY/"}));

    // Even with nothing left at all, the card's root stays.
    recorder_.clear();
    EXPECT_EQ(erase({"CH/b.bin"}).back(), "EraseCard success");
    EXPECT_EQ(tree(card_), (Lines{"EMPTY/"}));
    EXPECT_TRUE(std::filesystem::is_directory(card_));
}

// In the first two cases a valid file stands ahead of the bad entry and must survive, so the whole
// list has to be checked before the first deletion. No Init line appears in the refused cases
// either. An empty list is no refusal: it announces 0 bytes and succeeds.
TEST_F(EraseCard, RefusalsDeleteNothing) {
    writeFile(card_ + "/CH/a.bin", "abc");
    writeFile(temp_ + "/outside.bin", "not on the card");
    struct Case {
        const char* name;
        std::vector<std::string> files;
        Lines expected;
    } cases[] = {
        {"missing file", {"CH/a.bin", "CH/zz.bin"}, {"EraseCard fail Unexpected exception"}},
        {"path outside the card", {"CH/a.bin", "../outside.bin"},
         {"EraseCard delete_error Error while deleting files"}},
        {"absolute path", {temp_ + "/outside.bin"}, {"EraseCard delete_error Error while deleting files"}},
        {"empty list", {}, {"EraseCardInit 0 erasing", "EraseCard success"}},
    };
    for (auto& c : cases) {
        recorder_.clear();
        EXPECT_EQ(erase(c.files), c.expected) << c.name;
        // Checked after every case, not just at the end, because the cases share these files and
        // each one relies on the earlier ones having left them in place.
        EXPECT_TRUE(exists(card_ + "/CH/a.bin")) << c.name;
        EXPECT_TRUE(exists(temp_ + "/outside.bin")) << c.name;
    }
}

// The card's root replaced by a link to a folder elsewhere with the same files while the
// erase runs: nothing there is erased; the erase goes on with the card it started on.
TEST_F(EraseCard, ACardRootReplacedByALinkMeanwhileIsNotErasedFrom) {
    namespace fs = std::filesystem;
    // Both folders hold the same names, so an erase that went through the path again after the
    // swap would find its file in the wrong folder and still report success. Only the checks on
    // the files themselves can tell the difference.
    for (const std::string& root : {card_, temp_ + "/elsewhere"}) {
        writeFile(root + "/CH/a.bin", "abc");
        writeFile(root + "/CH/b.bin", "defg");
    }
    recorder_.setHook([&](const Kavel::Event& event) {
        // Progress is sent after a file is deleted, so the swap falls between a.bin and b.bin. It
        // must happen once: at the second progress event the root is already a link, and renaming
        // that onto the existing folder "away" would throw.
        if (event.getType() != "EraseCardProgress" || fs::is_symlink(card_)) return;
        fs::rename(card_, temp_ + "/away");
        fs::create_directory_symlink(temp_ + "/elsewhere", card_);
    });
    Lines lines = erase({"CH/a.bin", "CH/b.bin"});
    recorder_.setHook(nullptr);
    // Removes the link itself, not the folder it points to. It has to go before the rename, as a
    // folder cannot be renamed onto a link, and both steps must precede the checks below, which
    // would otherwise look into "elsewhere" through the card's path.
    fs::remove(card_);
    fs::rename(temp_ + "/away", card_);
    EXPECT_EQ(lines.back(), "EraseCard success");
    EXPECT_TRUE(exists(temp_ + "/elsewhere/CH/a.bin"));
    EXPECT_TRUE(exists(temp_ + "/elsewhere/CH/b.bin"));
    EXPECT_FALSE(exists(card_ + "/CH/a.bin"));
    EXPECT_FALSE(exists(card_ + "/CH/b.bin"));
}

// The same replacement while the erase still looks up the files' sizes, before it deletes:
// the files go from the card it started on, never from the other folder.
TEST_F(EraseCard, ACardRootReplacedBeforeTheFirstDeletionIsNotErasedFrom) {
    if (!TestSupport::HeldOpen::available()) GTEST_SKIP() << "holding an open needs CAP_SYS_ADMIN";
    namespace fs = std::filesystem;
    for (const std::string& root : {card_, temp_ + "/elsewhere"}) {
        writeFile(root + "/CH/a.bin", "abc");
        writeFile(root + "/CH/b.bin", "defg");
    }
    Drovane::Files2Erase list;
    list.setDevice(card_);
    list.addFile("CH/a.bin");
    list.addFile("CH/b.bin");
    Drovane::Requests::EraseCard request;
    request.setOperationCode("op1");
    request.setFiles2Erase(list);
    // CH/a.bin is the first file listed, so holding its open stops the run during the size lookup,
    // with nothing deleted yet. Both deletions then take place after the swap.
    runWithCardRootSwapped(KordoPlugin::OPERATION_ERASE, request, card_ + "/CH/a.bin", "EraseCard");
    if (HasFatalFailure()) return;
    const Lines lines = recorder_.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "EraseCard success");
    // The card's path has to name the real folder again by now: through the link, these two checks
    // would find the files that the last two expect to be intact.
    EXPECT_FALSE(exists(card_ + "/CH/a.bin"));
    EXPECT_FALSE(exists(card_ + "/CH/b.bin"));
    EXPECT_EQ(readFile(temp_ + "/elsewhere/CH/a.bin"), "abc");
    EXPECT_EQ(readFile(temp_ + "/elsewhere/CH/b.bin"), "defg");
}

TEST_F(EraseCard, FileThatCannotBeDeleted) {
    writeFile(card_ + "/a.bin", "abc");
    writeFile(card_ + "/CH/b.bin", "defg");
    writeFile(card_ + "/c.bin", "later");
    // The lock comes after the files are written, since an immutable folder takes no new entries.
    // Unlike permission bits it also binds root, so the deletion fails whichever user runs the
    // test.
    ImmutableFolder locked(card_ + "/CH");
    if (!locked.ok()) GTEST_SKIP() << "chattr +i is not allowed here";
    // Init announces 3 + 4 + 5 = 12 bytes, but the run ends at the second file. What is already
    // deleted is not restored, the failed file gets no progress line, and c.bin behind it is never
    // tried.
    Lines lines = erase({"a.bin", "CH/b.bin", "c.bin"});
    EXPECT_EQ(lines, (Lines{"EraseCardInit 12 erasing", "EraseCardProgress 3 " + card_ + "/a.bin erasing",
                            "EraseCard delete_error Unable to delete file"}));
    EXPECT_TRUE(log_->contains("Unable to delete file " + card_ + "/CH/b.bin"));
    EXPECT_EQ(tree(card_), (Lines{"CH/", "CH/b.bin", "c.bin"}));
}

TEST_F(EraseCard, CancelBetweenFiles) {
    std::vector<std::string> files;
    for (int i = 1; i <= 5; ++i) {
        files.push_back("f" + std::to_string(i) + ".bin");
        writeFile(card_ + "/" + files.back(), std::string(10, 'a'));
    }
    int progress = 0;
    recorder_.setHook([&](const Kavel::Event& event) {
        // The counter moves only on progress events, because && skips the increment for other
        // types. Testing for exactly 2 sends a single cancel, after f2.bin is gone.
        if (event.getType() == "EraseCardProgress" && ++progress == 2) device_->cancelOperation();
    });
    // Five files of 10 bytes make the announced 50. The cancel takes effect before the next file,
    // so progress ends at 20, the two deleted files stay deleted and the other three remain.
    Lines lines = erase(files);
    EXPECT_EQ(lines, (Lines{"EraseCardInit 50 erasing", "EraseCardProgress 10 " + card_ + "/f1.bin erasing",
                            "EraseCardProgress 20 " + card_ + "/f2.bin erasing", "CancelOperation success",
                            "EraseCard aborted Erase aborted"}));
    EXPECT_EQ(tree(card_), (Lines{"f3.bin", "f4.bin", "f5.bin"}));
}

}  // namespace
}  // namespace KordoTest
