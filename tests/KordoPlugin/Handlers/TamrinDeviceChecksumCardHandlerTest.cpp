// The programmer's checksum through the real chain: flash images up to their checksummed
// length (NOR, and NAND with small blocks after a write and a verify), SD-card files by
// chart header and chunks, and failures.
#include "ProgrammerFixture.h"

#include "Drovane/Requests.h"

namespace TamrinTest {
namespace {

// Runs the checksum operation and compares its answers in order: an Init line with the total to
// check, progress lines, and one result. Flash slots are asked without file names, because the
// image's header gives the length.
class Checksum : public ProgrammerFixture {
protected:
    Lines checksum(const std::string& slot, const std::vector<std::string>& files = {}) {
        auto checksum = checksumRequest(slot, files);
        return run(KordoPlugin::OPERATION_CHECKSUM, checksum, "ChecksumCard");
    }
    // The byte count runs on over the whole operation and does not restart with each file.
    static std::string progress(std::uint64_t bytes, const std::string& item) {
        return "ChecksumCardProgress " + std::to_string(bytes) + " " + item + " checksumming";
    }
};

TEST_F(Checksum, NorImageIsReadUpToItsChecksummedLength) {
    auto card = insertNor();
    // The header claims 50000 of the 60000 bytes, so the last 10000 must be neither announced nor
    // read.
    card->setBytes(0, vectorOf(chartFile(60000, 1, 50000)));
    open();
    EXPECT_EQ(checksum(TQC), (Lines{"ChecksumCardInit 50000 checking", progress(32768, TQC),
                                    "ChecksumCard success"}));
    const auto reads = programmer_->requests(Cmd::ReadData);
    // 50000 bytes make one full chunk of 32768 and a rest of 17232. Progress is reported for the
    // first only; the final chunk is followed directly by the result.
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].setup.wValue, 32768);
    EXPECT_EQ(reads[1].setup.wValue, 17232);
}

TEST_F(Checksum, WrongStoredSumIsAMismatch) {
    auto card = insertNor();
    std::string image = chartFile(20000, 2);
    // Flips one bit of the stored sum. The length stays intact, which is why 20000 bytes are still
    // announced before the mismatch.
    image[6] ^= 0x01;
    card->setBytes(0, vectorOf(image));
    open();
    EXPECT_EQ(checksum(TQC), (Lines{"ChecksumCardInit 20000 checking", "ChecksumCard fail Checksum mismatch"}));
    EXPECT_TRUE(log_->contains(TQC + " has wrong checksum. Computed "));
}

TEST_F(Checksum, ImageWrittenOnSmallNandBlocksVerifiesAndChecksums) {
    // Block 2 is bad: every operation must put and find logical block 1 at block 3.
    insertNand(1048576, 16384, {2});
    writeFile(downloads_ + "/C1/img.kap", chartFile(65536, 3));
    open();

    Drovane::Files2Write writeList;
    writeList.setSlot(TQC);
    writeList.setCartridgeCode("C1");
    writeList.addFile("img.kap", "img.kap");
    Drovane::Requests::WriteCard write;
    write.setFiles2Write(writeList);
    // Only the last line matters here, since the progress of the write is not what this test
    // checks.
    EXPECT_EQ(run(KordoPlugin::OPERATION_WRITE, write, "WriteCard").back(), "WriteCard success");

    Drovane::Files2Verify verifyList;
    verifyList.setSlot(TQC);
    verifyList.setCartridgeCode("C1");
    verifyList.addFile(0, "img.kap", "img.kap");
    Drovane::Requests::VerifyCard verify;
    verify.setFiles2Verify(verifyList);
    // Reading back through verify shows that it maps the blocks as the write did, before the
    // checksum relies on the same mapping.
    EXPECT_EQ(run(KordoPlugin::OPERATION_VERIFY, verify, "VerifyCard").back(), "VerifyCard success");

    auto checksum = checksumRequest(TQC);
    start(KordoPlugin::OPERATION_CHECKSUM, checksum);
    ASSERT_TRUE(recorder_.waitFor("ChecksumCard"));
    waitUntilReady();
    const Lines lines = recorder_.lines();
    // Only the checksum's own five lines are compared, whatever was recorded before them. Chunks
    // are now one block of 16384 rather than 32768, and the fourth brings the result instead of
    // progress.
    const Lines tail(lines.end() - 5, lines.end());
    EXPECT_EQ(tail, (Lines{"ChecksumCardInit 65536 checking", progress(16384, TQC),
                           progress(32768, TQC), progress(49152, TQC), "ChecksumCard success"}));
}

TEST_F(Checksum, BlankAndFreshlyErasedNandAreAMismatchWithinTheUsableArea) {
    // Table block 0 and bad block 3: two of the 32 blocks hold no card addresses.
    const std::uint32_t usable = 4194304 - 2 * 0x20000;
    insertNand(4194304, 0x20000, {3});
    open();
    const Lines blank{"ChecksumCardInit " + std::to_string(usable) + " checking",
                      "ChecksumCard fail Checksum mismatch"};
    // Drops the many progress lines of such a long read. Calling rfind with position 0 can match
    // only at the start of a line, so it works as a prefix test.
    auto withoutProgress = [](const Lines& lines) {
        Lines kept;
        for (const auto& line : lines)
            if (line.rfind("ChecksumCardProgress", 0) != 0) kept.push_back(line);
        return kept;
    };
    EXPECT_EQ(withoutProgress(checksum(TQC)), blank);

    Drovane::Files2Erase eraseList;
    eraseList.setSlot(TQC);
    Drovane::Requests::EraseCard erase;
    erase.setFiles2Erase(eraseList);
    EXPECT_EQ(run(KordoPlugin::OPERATION_ERASE, erase, "EraseCard").back(), "EraseCard success");
    // Cleared so that the address check below covers the second checksum alone, not the erase or
    // the first run.
    programmer_->clearTransfers();
    recorder_.clear();
    EXPECT_EQ(withoutProgress(checksum(TQC)), blank);
    for (const auto& request : programmer_->requests(Cmd::SetAddress)) {
        // An address is split into its low 16 bits in wValue and the rest in wIndex. The chip ends
        // at 64 * 65536 = 4194304, so a wIndex of 64 would already lie outside it.
        EXPECT_LT(request.setup.wValue + 65536u * request.setup.wIndex, 4194304u);
    }
}

TEST_F(Checksum, SdFilesAreCheckedFromTheirChartHeaders) {
    insertSd();
    writeFile(sdRoot_ + "/k1.kap", chartFile(40000, 4));
    writeFile(sdRoot_ + "/k2.kap", chartFile(2000, 5));
    open();
    // Names with and without a leading slash both become "\name". The first 1024 bytes of each
    // file are announced but not counted as progress: k1 ends at 40000 - 1024 = 38976, and k2 adds
    // 2000 - 1024 = 976 to reach 39952, not 42000.
    EXPECT_EQ(checksum(SD, {"k1.kap", "/k2.kap"}),
              (Lines{"ChecksumCardInit 42000 checking", progress(32768, "\\k1.kap"),
                     progress(38976, "\\k1.kap"), progress(39952, "\\k2.kap"), "ChecksumCard success"}));
}

TEST_F(Checksum, SdFailuresEndWithTheirCodes) {
    insertSd();
    std::string broken = chartFile(3000, 6);
    // Byte 2000 lies within the 3000 signed bytes, so the computed sum no longer matches the
    // stored one.
    broken[2000] ^= 0x01;
    writeFile(sdRoot_ + "/broken.kap", broken);
    open();
    // The file is looked up before the total is announced, so a missing one gives no Init line at
    // all.
    EXPECT_EQ(checksum(SD, {"nope.kap"}), (Lines{"ChecksumCard device_error Device error"}));
    EXPECT_TRUE(log_->contains("File \\nope.kap not found"));
    EXPECT_TRUE(log_->contains("Caught TamrinDeviceException, msg = zelMediaFindFirstFile \\nope.kap "
                               "returned error "));
    EXPECT_EQ(checksum(SD, {"broken.kap"}).back(), "ChecksumCard fail Checksum mismatch");
    EXPECT_TRUE(log_->contains("File \\broken.kap has wrong checksum. Computed "));
    // The header says 4000 bytes, the file holds 3000: the missing ones count as zeros in
    // the stored sum, so only the length tells. A blank file: length 0, sum 0.
    writeFile(sdRoot_ + "/cut.kap", chartFile(3000, 8, 4000));
    writeFile(sdRoot_ + "/blank.kap", std::string(2000, '\0'));
    // Both sums would match by themselves, so these two cases fail only through the check of
    // length against size.
    for (const char* name : {"cut.kap", "blank.kap"}) {
        EXPECT_EQ(checksum(SD, {name}).back(), "ChecksumCard fail Checksum mismatch") << name;
    }
    EXPECT_TRUE(log_->contains("File \\cut.kap has wrong checksum. Its checksummed length 4000 "
                               "does not fit its size 3000"));
    EXPECT_TRUE(log_->contains("File \\blank.kap has wrong checksum. Its checksummed length 0 "));
    // An unknown slot ends with the operation's general error code, unlike the device_error of a
    // missing file.
    EXPECT_EQ(checksum("XYZ").back(),
              "ChecksumCard checksum_card_error Error while computing checksum");
}

}  // namespace
}  // namespace TamrinTest
