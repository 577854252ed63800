// The programmer's verify through the real chain: flash images read back at the write's
// places under the chart-file rule, SD-card files by header and chunks, and failures.
#include "ProgrammerFixture.h"

#include "Drovane/Requests.h"

namespace TamrinTest {
namespace {

class Verify : public ProgrammerFixture {
protected:
    // The pairs give the source file's name first and its place on the card second; for flash the
    // second name plays no part in where the image lies.
    Lines verify(const std::string& slot,
                 const std::vector<std::pair<std::string, std::string>>& files) {
        auto verify = verifyRequest(slot, files);
        return run(KordoPlugin::OPERATION_VERIFY, verify, "VerifyCard");
    }
    // For flash, bytes is the start address of the chunk that matched. For SD files it is the
    // number of bytes compared so far, without the header.
    static std::string progress(std::uint64_t bytes, const std::string& item) {
        return "VerifyCardProgress " + std::to_string(bytes) + " " + item + " verifying";
    }
};

TEST_F(Verify, FlashDifferenceIsReportedWithItsChunk) {
    auto card = insertNor();
    const std::string bytes = chartFile(65536, 1);
    writeFile(source("img.kap"), bytes);
    std::string copy = bytes;
    // Flips one bit in the second chunk, which covers 32768 to 65535. The first chunk still
    // matches and gives progress 0; the second gives none, and the log names the chunk's start,
    // 32768, not 40000.
    copy[40000] ^= 0x01;
    card->setBytes(0, vectorOf(copy));
    open();
    EXPECT_EQ(verify(TQC, {{"img.kap", "img.kap"}}),
              (Lines{"VerifyCardInit 65536 checking", progress(0, source("img.kap")),
                     "VerifyCard verify_mismatch Verify mismatch"}));
    EXPECT_TRUE(log_->contains("Verify mismatch between card and " + source("img.kap") +
                               " at address 32768"));
}

TEST_F(Verify, FlashHeaderFieldThatMayDifferIsIgnoredAndNoOther) {
    struct Case {
        std::size_t position;
        std::string result;
    };
    // Two positions close together in the header, one allowed to differ and one not, so an
    // exemption that is too wide shows up.
    for (const Case& c : {Case{110, "VerifyCard success"},
                          Case{107, "VerifyCard verify_mismatch Verify mismatch"}}) {
        SCOPED_TRACE(c.position);
        // A fresh fixture for the next case, so that neither the card nor the recorded lines carry
        // over.
        TearDown();
        SetUp();
        auto card = insertNor();
        const std::string bytes = chartFile(40000, 2);
        writeFile(source("img.kap"), bytes);
        std::string copy = bytes;
        copy[c.position] ^= 0x10;
        card->setBytes(0, vectorOf(copy));
        open();
        EXPECT_EQ(verify(TQC, {{"img.kap", "img.kap"}}).back(), c.result);
    }
}

TEST_F(Verify, SdFileIsComparedByHeaderThenChunks) {
    insertSd();
    const std::string bytes = pattern(40000, 3);
    writeFile(source("a.kap"), bytes);
    writeFile(sdRoot_ + "/charts/a.kap", bytes);
    open();
    // The header's 1024 bytes are compared apart from the chunks and left out of progress, so the
    // last value is 40000 - 1024 = 38976 although Init announces 40000.
    EXPECT_EQ(verify(SD, {{"a.kap", "charts/a.kap"}}),
              (Lines{"VerifyCardInit 40000 checking", progress(32768, "\\charts\\a.kap"),
                     progress(38976, "\\charts\\a.kap"), "VerifyCard success"}));
    EXPECT_EQ(programmer_->count(Cmd::MediaReadChartFileHeader), 1);
}

TEST_F(Verify, SdDifferencesInHeaderBodyAndLength) {
    const std::string bytes = pattern(40000, 4);
    std::string inHeader = bytes;
    // Byte 500 lies in the 1024-byte header, so it gives the header's own message.
    inHeader[500] ^= 0x01;
    std::string inBody = bytes;
    // The chunks after the header start at 1024 and at 1024 + 32768 = 33792. Byte 39000 is in the
    // second one, so 33792 is logged. For the shortened copy the logged address is the point where
    // the card file ends, 39000.
    inBody[39000] ^= 0x01;
    // The log line: prefix + the source's path (in the run's own folder) + suffix.
    struct Case {
        // The content of the card's file; the source always has the unchanged bytes.
        std::string card;
        std::string result;
        std::string prefix;
        std::string suffix;
    };
    for (const Case& c :
         {Case{inHeader, "VerifyCard verify_mismatch Headers verify mismatch",
               "Verify mismatch between headers of ", " and \\a.kap"},
          Case{inBody, "VerifyCard verify_mismatch Verify mismatch", "Verify mismatch between ",
               " and \\a.kap at address 33792"},
          // A card copy that lost its tail differs, even when the lost bytes were zeros.
          Case{bytes.substr(0, 39000), "VerifyCard verify_mismatch Verify mismatch",
               "Verify mismatch between ", " and \\a.kap at address 39000"}}) {
        TearDown();
        SetUp();
        insertSd();
        writeFile(source("a.kap"), bytes);
        writeFile(sdRoot_ + "/a.kap", c.card);
        open();
        EXPECT_EQ(verify(SD, {{"a.kap", "a.kap"}}).back(), c.result);
        EXPECT_TRUE(log_->contains(c.prefix + source("a.kap") + c.suffix)) << c.prefix << c.suffix;
    }
}

TEST_F(Verify, MissingCardFileAndEmptyListEndWithTheirCodes) {
    insertSd();
    writeFile(source("a.kap"), pattern(100, 5));
    open();
    // An empty list is refused before Init, so this is the whole output.
    EXPECT_EQ(verify(SD, {}), (Lines{"VerifyCard file_not_found Files not found, verify not started"}));
    // The source exists and only the card's copy is missing. That is a verify error with the
    // card's path in the log, while file_not_found stands for a missing list or source.
    EXPECT_EQ(verify(SD, {{"a.kap", "charts/a.kap"}}).back(),
              "VerifyCard verify_card_error Error while verifying");
    EXPECT_TRUE(log_->contains("Caught Kordo exception: zelMediaOpenFile \\charts\\a.kap returned error -27"));
}

}  // namespace
}  // namespace TamrinTest
