// The card-reader checksum: chart files on a card folder against their own headers.
#include "HandlerFixture.h"
#include "HeldOpen.h"

#include <filesystem>

namespace KordoTest {
namespace {

using Lines = std::vector<std::string>;
// 16u << 20 is 16777216 bytes. The expected lines take it as the amount read between two progress
// events, so it must equal the step in which the checksum really reads a file.
constexpr std::size_t BLOCK = 16u << 20;

// 20 bytes: L = 20, expected 32.
const std::string SMALL_CHART("\x01\x01\x01\x01\x01\x01\x20\x00\x00\x00\x14\x00\x00\x00\x01\x01\x01\x01\x01\x01", 20);

class ChecksumCard : public CardFixture {
protected:
    // Puts all paths into one request, since progress and the announced total run over the whole
    // list. It does not clear the recorder itself; the test that calls it repeatedly does so
    // before each call.
    Lines checksum(const std::vector<std::string>& files) {
        Drovane::Files2Checksum list;
        list.setDevice(card_);
        for (const auto& file : files) list.addFile(file, 0);
        Drovane::Requests::ChecksumCard request;
        request.setOperationCode("op1");
        request.setFiles2Checksum(list);
        return run(KordoPlugin::OPERATION_CHECKSUM, request, "ChecksumCard");
    }
};

// Progress counts bytes over the whole list, not per file. k1.korb ends at 20, the first block of
// big.korb brings 20 + 16777216 = 16777236, and its last 100 bytes bring 16777336, the total that
// Init announced.
TEST_F(ChecksumCard, GoodFilesReadWholeWithProgressPerBlock) {
    writeFile(card_ + "/k1.korb", SMALL_CHART);
    const std::string big = chartFile(BLOCK + 100, 1);
    writeFile(card_ + "/CHARTS/big.korb", big);
    // The second path is given with a backslash, but the file was written, and is reported, with a
    // forward slash. Both separators have to lead to the same card file.
    Lines lines = checksum({"k1.korb", "CHARTS\\big.korb"});
    EXPECT_EQ(lines, (Lines{"ChecksumCardInit " + std::to_string(20 + BLOCK + 100) + " checking",
                            "ChecksumCardProgress 20 " + card_ + "/k1.korb checksumming",
                            "ChecksumCardProgress " + std::to_string(20 + BLOCK) + " " + card_ +
                                "/CHARTS/big.korb checksumming",
                            "ChecksumCardProgress " + std::to_string(20 + BLOCK + 100) + " " + card_ +
                                "/CHARTS/big.korb checksumming",
                            "ChecksumCard success"}));
}

// Init carries the sum of all listed sizes and comes before any checksum verdict: 60 for three
// files of 20 bytes, although the third is never read. A missing file ends the run before Init,
// even with a good file ahead of it in the list.
TEST_F(ChecksumCard, FailuresAndTheirTexts) {
    std::string bad = SMALL_CHART;
    // The last byte goes from 1 to 2, so the computed sum is 33 while the header still expects 32.
    bad[19] = 2;
    writeFile(card_ + "/good.korb", SMALL_CHART);
    writeFile(card_ + "/bad.korb", bad);
    writeFile(card_ + "/third.korb", SMALL_CHART);
    writeFile(card_ + "/empty.korb", "");
    // The length field takes bytes 10 to 13, so a header needs at least 14 bytes. With 13 the
    // field lacks its last byte, which must end as an error in computing, not as a mismatch.
    writeFile(card_ + "/short.korb", SMALL_CHART.substr(0, 13));
    // The header says 30 bytes and a sum of 42; the 10 missing ones were zeros, so the sum
    // of the bytes there still agrees.
    std::string cut = SMALL_CHART;
    cut[10] = 30;
    // The four bytes of the expected sum are not part of the sum: six ones, the 30 and six more
    // ones give 42. A check of the sum alone would accept this file, so only comparing the length
    // with the size of 20 can reject it.
    cut[6] = 42;
    writeFile(card_ + "/cut.korb", cut);
    // All zeros: a checksummed length of 0 and an expected sum of 0.
    writeFile(card_ + "/blank.korb", std::string(20, '\0'));
    struct Case {
        const char* name;
        std::vector<std::string> files;
        Lines expected;
        // A part of the log text to look for; a case that leaves it empty has its log unchecked.
        std::string logged;
    } cases[] = {
        {"wrong sum; later files not read",
         {"good.korb", "bad.korb", "third.korb"},
         {"ChecksumCardInit 60 checking", "ChecksumCardProgress 20 " + card_ + "/good.korb checksumming",
          "ChecksumCardProgress 40 " + card_ + "/bad.korb checksumming",
          "ChecksumCard checksum_mismatch Checksum mismatch"},
         "File " + card_ + "/bad.korb has wrong checksum. Computed 33, expected 32"},
        {"empty file",
         {"empty.korb"},
         {"ChecksumCardInit 0 checking", "ChecksumCard checksum_mismatch Checksum mismatch"},
         "Computed 0, expected 4294967295"},
        {"header cut short",
         {"short.korb"},
         {"ChecksumCardInit 13 checking", "ChecksumCard checksum_card_error Error while computing checksum"},
         "Caught Kordo exception: Unable to extract checksum parameters\n"},
        {"file cut short of its checksummed length",
         {"cut.korb"},
         {"ChecksumCardInit 20 checking", "ChecksumCardProgress 20 " + card_ + "/cut.korb checksumming",
          "ChecksumCard checksum_mismatch Checksum mismatch"},
         "File " + card_ + "/cut.korb has wrong checksum. Its checksummed length 30 does not fit its size 20"},
        {"blank file",
         {"blank.korb"},
         {"ChecksumCardInit 20 checking", "ChecksumCardProgress 20 " + card_ + "/blank.korb checksumming",
          "ChecksumCard checksum_mismatch Checksum mismatch"},
         "Its checksummed length 0 does not fit its size 20"},
        {"missing file", {"good.korb", "missing.korb"}, {"ChecksumCard fail Unexpected exception"},
         "Unexpected exception"},
        {"path outside the card", {"../good.korb"},
         {"ChecksumCard checksum_card_error Error while computing checksum"}, "Path outside the card"},
        {"empty list", {}, {"ChecksumCardInit 0 checking", "ChecksumCard success"}, ""},
    };
    // Both records start afresh for each case. The log is only searched for a substring, so a text
    // left by an earlier case could otherwise satisfy a later one.
    for (auto& c : cases) {
        recorder_.clear();
        log_->clear();
        EXPECT_EQ(checksum(c.files), c.expected) << c.name;
        if (!c.logged.empty()) {
            EXPECT_TRUE(log_->contains(c.logged)) << c.name;
        }
    }
}

// The card's root replaced by a link to a folder elsewhere while the checksum waits in the
// open of its first file: the run goes on with the card it started on (a bad chart in the
// other folder is never read).
TEST_F(ChecksumCard, ACardRootReplacedByALinkMeanwhileIsNotReadFrom) {
    if (!TestSupport::HeldOpen::available()) GTEST_SKIP() << "holding an open needs CAP_SYS_ADMIN";
    namespace fs = std::filesystem;
    writeFile(card_ + "/held.korb", SMALL_CHART);
    writeFile(card_ + "/b.korb", SMALL_CHART);
    // This file has 16 bytes while its header still claims 20, so reading it would end the run in
    // a mismatch. The final success therefore shows that b.korb came from the real card.
    writeFile(temp_ + "/elsewhere/b.korb", std::string(SMALL_CHART).substr(0, 15) + "!");
    Drovane::Files2Checksum list;
    list.setDevice(card_);
    // The order matters: the root is swapped while held.korb is being opened, so b.korb is the
    // file whose content is read after the swap.
    list.addFile("held.korb", 0);
    list.addFile("b.korb", 0);
    Drovane::Requests::ChecksumCard request;
    request.setOperationCode("op1");
    request.setFiles2Checksum(list);
    runWithCardRootSwapped(KordoPlugin::OPERATION_CHECKSUM, request, card_ + "/held.korb", "ChecksumCard");
    // A fatal assertion inside a called function returns from that function only, so the test has
    // to stop here itself.
    if (HasFatalFailure()) return;
    const Lines lines = recorder_.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ChecksumCard success");
}

TEST_F(ChecksumCard, CancelAtABlockBoundary) {
    writeFile(card_ + "/big.korb", chartFile(2 * BLOCK, 2));
    // The file is exactly two blocks long, so the first progress event falls halfway. Cancelling
    // there must keep the second block from being reported, and the cancel's own answer comes
    // before the run's final "aborted".
    recorder_.setHook([this](const Kavel::Event& event) {
        if (event.getType() == "ChecksumCardProgress") device_->cancelOperation();
    });
    Lines lines = checksum({"big.korb"});
    EXPECT_EQ(lines, (Lines{"ChecksumCardInit " + std::to_string(2 * BLOCK) + " checking",
                            "ChecksumCardProgress " + std::to_string(BLOCK) + " " + card_ +
                                "/big.korb checksumming",
                            "CancelOperation success", "ChecksumCard aborted Checksum aborted"}));
    EXPECT_TRUE(log_->contains("Received stop signal"));
}

}  // namespace
}  // namespace KordoTest
