// The card reader's read files: byte ranges of card files, a card root swapped during the
// read, and failures.
#include "CardQueryFixture.h"

#include <filesystem>

namespace KordoTest {
namespace {

TEST_F(ReadCard, ReadsRangesAndLeavesOutThoseBeyondTheEnd) {
    writeFile(card_ + "/d.bin", "ABCDEFGHIJ");
    auto request = readRequest({{"d.bin", 2, 3},
                                {"d.bin", 999, 0},
                                {"d.bin", 7, 3},
                                {"d.bin", 8, 3},
                                {"d.bin", 4294967295u, 2}});
    EXPECT_EQ(run(KordoPlugin::OPERATION_READ_FILES, request, "ReadFilesFromCard"),
              (Lines{"ReadFilesFromCard success"}));
    auto response = recorder_.last<Drovane::Responses::ReadFilesFromCard>();
    ASSERT_TRUE(response);
    EXPECT_EQ(answer(response->getFilesRead()), (Lines{"d.bin=Q0RF", "d.bin=", "d.bin=SElK"}));
    EXPECT_TRUE(log_->contains("Requested to read beyond eof"));
}

// The card's root replaced by a link to a folder elsewhere while the read waits in the open
// of its first file: the next file is still read from the card the run started on.
TEST_F(ReadCard, ACardRootReplacedByALinkMeanwhileIsNotReadFrom) {
    if (!TestSupport::HeldOpen::available()) GTEST_SKIP() << "holding an open needs CAP_SYS_ADMIN";
    namespace fs = std::filesystem;
    writeFile(card_ + "/held", "first");
    writeFile(card_ + "/b.bin", "card");
    writeFile(temp_ + "/elsewhere/b.bin", "elsewhere");
    auto request = readRequest({{"held", 0, 5}, {"b.bin", 0, 4}});
    runWithCardRootSwapped(KordoPlugin::OPERATION_READ_FILES, request, card_ + "/held", "ReadFilesFromCard");
    if (HasFatalFailure()) return;
    EXPECT_EQ(recorder_.lines(), (Lines{"ReadFilesFromCard success"}));
    auto read = recorder_.last<Drovane::Responses::ReadFilesFromCard>();
    ASSERT_TRUE(read);
    EXPECT_EQ(answer(read->getFilesRead()), (Lines{"held=Zmlyc3Q=", "b.bin=Y2FyZA=="}));
}

TEST_F(ReadCard, ReadFailuresAnswerAnEmptyList) {
    writeFile(card_ + "/d.bin", "ABCDEFGHIJ");
    writeFile(temp_ + "/secret.bin", "outside the card");
    struct Case {
        const char* name;
        std::string path;
        std::string expected;
    } cases[] = {
        {"missing file", "missing.bin", "ReadFilesFromCard fail Unexpected exception"},
        {"path outside the card", "../secret.bin", "ReadFilesFromCard read_card_error Error while reading files"},
    };
    for (auto& c : cases) {
        recorder_.clear();
        auto request = readRequest({{"d.bin", 0, 2}, {c.path, 0, 4}});
        EXPECT_EQ(run(KordoPlugin::OPERATION_READ_FILES, request, "ReadFilesFromCard"), (Lines{c.expected}))
            << c.name;
        EXPECT_TRUE(answer(recorder_.last<Drovane::Responses::ReadFilesFromCard>()->getFilesRead()).empty())
            << c.name;
    }
}

}  // namespace
}  // namespace KordoTest
