// The card-reader verify: card files in a card folder against their sources in the
// download folder.
#include "HandlerFixture.h"
#include "HeldOpen.h"

#include <filesystem>

namespace KordoTest {
namespace {

using Lines = std::vector<std::string>;
// One block is 16777216 bytes. A file of BLOCK + 10 bytes is therefore compared in two steps, with
// progress answered after the first.
constexpr std::size_t BLOCK = 16u << 20;

// One file to verify. The first headerSize bytes are left out of the comparison; source is looked
// up in the download folder, destination is relative to the card's root.
struct Entry {
    std::uint32_t headerSize;
    std::string source;
    std::string destination;
};

class VerifyCard : public CardFixture {
protected:
    // Runs one whole verify and returns the answers it recorded, in order. The recorder keeps
    // earlier answers, so a test that calls this twice clears it in between.
    Lines verify(const std::vector<Entry>& files, bool eject = false) {
        Drovane::Files2Verify list;
        list.setCartridgeCode("CC1");
        list.setVersion("2");
        for (const auto& file : files) list.addFile(file.headerSize, file.source, file.destination);
        Drovane::Requests::VerifyCard request;
        request.setOperationCode("op1");
        request.setNeedsEject(eject);
        request.setFiles2Verify(list);
        return run(KordoPlugin::OPERATION_VERIFY, request, "VerifyCard");
    }
    // The same bytes as source and as card file.
    void place(const std::string& name, const std::string& source, const std::string& card) {
        // The CC1 folder must match the cartridge code set in verify(), or the source is not
        // found.
        writeFile(downloads_ + "/CC1/" + name, source);
        writeFile(card_ + "/CHARTS/" + name, card);
    }
    std::string cardFile(const std::string& name) { return card_ + "/CHARTS/" + name; }
};

// The card's root replaced by a link to a folder elsewhere while the verify waits in the
// open of its first card file: the next file is still read from the card the run started
// on (the other folder's copy differs).
TEST_F(VerifyCard, ACardRootReplacedByALinkMeanwhileIsNotReadFrom) {
    if (!TestSupport::HeldOpen::available()) GTEST_SKIP() << "holding an open needs CAP_SYS_ADMIN";
    namespace fs = std::filesystem;
    place("a.bin", "abc", "abc");
    place("b.bin", "defg", "defg");
    // As long as the card's own "defg", so only the content can tell which folder was read.
    writeFile(temp_ + "/elsewhere/CHARTS/b.bin", "xxxx");
    Drovane::Files2Verify list;
    list.setCartridgeCode("CC1");
    // a.bin must come first: its open is the one held, and b.bin has to be opened after the swap.
    list.addFile(0, "a.bin", "CHARTS/a.bin");
    list.addFile(0, "b.bin", "CHARTS/b.bin");
    Drovane::Requests::VerifyCard request;
    request.setOperationCode("op1");
    request.setFiles2Verify(list);
    runWithCardRootSwapped(KordoPlugin::OPERATION_VERIFY, request, cardFile("a.bin"), "VerifyCard");
    // A fatal assertion in the helper only leaves the helper, so the test has to stop here itself.
    if (HasFatalFailure()) return;
    const Lines lines = recorder_.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "VerifyCard success");
}

TEST_F(VerifyCard, ChartFilesMayDifferOnlyInTheirExemptField) {
    const std::string chart = chartFile(4000, 1);
    std::string chartOnCard = chart;
    // Nine bytes differ, 108 to 116.
    for (int i = 108; i <= 116; ++i) chartOnCard[i] = 'X';  // byte 60 is not 4 here
    chartOnCard[60] = chart[60];
    // The range above is the exempt one for a chart whose byte 60 is not 4; another kind of chart
    // would make this test meaningless.
    ASSERT_NE(chart[60], 4);
    place("a.korb", chart, chartOnCard);

    Lines lines = verify({{0, "a.korb", "CHARTS/a.korb"}}, false);
    EXPECT_EQ(lines, (Lines{"VerifyCardInit 4000 checking",
                            "VerifyCardProgress 4000 " + cardFile("a.korb") + " verifying",
                            "VerifyCard success"}));

    // The same difference in a file that is not a chart file counts.
    std::string plain = pattern(4000, 2);
    std::string plainOnCard = plain;
    // Offset 110 lies inside the range that was exempt in the chart above.
    plainOnCard[110] ^= 1;
    place("b.bin", plain, plainOnCard);
    recorder_.clear();
    lines = verify({{0, "b.bin", "CHARTS/b.bin"}});
    EXPECT_EQ(lines, (Lines{"VerifyCardInit 4000 checking", "VerifyCard verify_mismatch Verify mismatch"}));
    // The address is the start of the differing block, 0, not the differing byte, 110.
    EXPECT_TRUE(log_->contains("Verify mismatch between " + downloads_ + "/CC1/b.bin and " +
                               cardFile("b.bin") + " at address 0"));
}

TEST_F(VerifyCard, DifferenceInTheSecondBlock) {
    const std::string source = pattern(BLOCK + 10, 3);
    std::string card = source;
    // Four bytes into the second block: the first one still matches and gets its progress answer,
    // and the address logged is the block's start, 16777216.
    card[BLOCK + 4] ^= 0x40;
    place("big.bin", source, card);
    Lines lines = verify({{0, "big.bin", "CHARTS/big.bin"}});
    EXPECT_EQ(lines, (Lines{"VerifyCardInit " + std::to_string(BLOCK + 10) + " checking",
                            "VerifyCardProgress " + std::to_string(BLOCK) + " " + cardFile("big.bin") +
                                " verifying",
                            "VerifyCard verify_mismatch Verify mismatch"}));
    EXPECT_TRUE(log_->contains("at address 16777216"));
}

TEST_F(VerifyCard, HeaderBytesAreNotCompared) {
    const std::string source = pattern(100, 4);
    std::string card = source;
    // Byte 5 is inside the 10 header bytes given below.
    card[5] ^= 1;
    place("h.bin", source, card);
    place("short.bin", pattern(8, 5), pattern(8, 6));  // header size covers the whole file
    Lines lines = verify({{10, "h.bin", "CHARTS/h.bin"}, {8, "short.bin", "CHARTS/short.bin"}});
    // Init counts whole files, 100 + 8 = 108, while progress counts compared bytes, 100 - 10 = 90.
    // The second file has nothing left to compare and adds no progress answer.
    EXPECT_EQ(lines, (Lines{"VerifyCardInit 108 checking",
                            "VerifyCardProgress 90 " + cardFile("h.bin") + " verifying",
                            "VerifyCard success"}));
}

TEST_F(VerifyCard, TruncatedCardFileFails) {
    // The missing tail is zeros: a stale or zero-filled buffer would take it as equal.
    std::string source = pattern(100, 7);
    for (int i = 90; i < 100; ++i) source[i] = 0;
    place("t.bin", source, source.substr(0, 90));
    Lines lines = verify({{0, "t.bin", "CHARTS/t.bin"}});
    EXPECT_EQ(lines, (Lines{"VerifyCardInit 100 checking", "VerifyCard verify_mismatch Verify mismatch"}));
    // For a short card file the address is where its data ends, 90, not the start of the block.
    EXPECT_TRUE(log_->contains("at address 90"));

    // A truncated chart file fails too.
    const std::string chart = chartFile(3000, 8);
    // A single missing byte is enough, even though chart files have an exempt field.
    place("c.korb", chart, chart.substr(0, 2999));
    recorder_.clear();
    EXPECT_EQ(verify({{0, "c.korb", "CHARTS/c.korb"}}).back(), "VerifyCard verify_mismatch Verify mismatch");
}

// An empty list or a missing source ends the run before VerifyCardInit. A missing card file shows
// only when it is opened, after Init has counted the source's 3 bytes.
TEST_F(VerifyCard, MissingFiles) {
    EXPECT_EQ(verify({}), (Lines{"VerifyCard file_not_found Files not found, verify not started"}));
    recorder_.clear();
    EXPECT_EQ(verify({{0, "nowhere.bin", "CHARTS/nowhere.bin"}}),
              (Lines{"VerifyCard file_not_found Files not found, verify not started"}));
    writeFile(downloads_ + "/CC1/only-source.bin", "abc");
    recorder_.clear();
    EXPECT_EQ(verify({{0, "only-source.bin", "CHARTS/only-source.bin"}}),
              (Lines{"VerifyCardInit 3 checking", "VerifyCard fail Unexpected exception"}));
    recorder_.clear();
    // The source exists here, so it is the destination leading out of the card that ends the run,
    // before Init.
    EXPECT_EQ(verify({{0, "only-source.bin", "../only-source.bin"}}),
              (Lines{"VerifyCard verify_card_error Error while verifying"}));
}

TEST_F(VerifyCard, CancelAtABlockBoundaryDoesNotEject) {
    const std::string source = pattern(2 * BLOCK, 9);
    place("big.bin", source, source);
    // Cancels from inside the first progress answer, while the second block is still to be
    // compared. That is why the cancel's own answer comes before the abort.
    recorder_.setHook([this](const Kavel::Event& event) {
        if (event.getType() == "VerifyCardProgress") device_->cancelOperation();
    });
    Lines lines = verify({{0, "big.bin", "CHARTS/big.bin"}}, true);
    EXPECT_EQ(lines, (Lines{"VerifyCardInit " + std::to_string(2 * BLOCK) + " checking",
                            "VerifyCardProgress " + std::to_string(BLOCK) + " " + cardFile("big.bin") +
                                " verifying",
                            "CancelOperation success", "VerifyCard aborted Verify aborted"}));
    // Eject was requested, so a volume log would exist had the aborted run gone on to open the
    // volume.
    EXPECT_FALSE(exists(volumeLog_));
}

TEST_F(VerifyCard, EjectFailure) {
    place("a.bin", "same", "same");
    // The drive table entry makes the volume stay locked. The files are equal, so only the eject
    // can fail, and its error replaces the success answer.
    writeFile(driveTable_, "2\t" + card_ + "\tlockfail=50\n");
    EXPECT_EQ(verify({{0, "a.bin", "CHARTS/a.bin"}}, true).back(),
              "VerifyCard eject_error Failed to eject card");
}

}  // namespace
}  // namespace KordoTest
