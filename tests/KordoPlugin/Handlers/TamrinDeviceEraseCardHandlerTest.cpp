// The programmer's erase through the real chain: NOR sectors, the NAND format with its
// bad-block scan and table, SD-card deletions and failures.
#include "ProgrammerFixture.h"

#include <algorithm>
#include <filesystem>

#include "Drovane/Requests.h"

namespace TamrinTest {
namespace {

// Runs an erase and builds the progress lines to compare it with. The file list matters to the SD
// slot; a flash cartridge is erased as a whole, so its tests leave the list empty.
class Erase : public ProgrammerFixture {
protected:
    Lines erase(const std::string& slot, const std::vector<std::string>& files = {}) {
        auto erase = eraseRequest(slot, files);
        return run(KordoPlugin::OPERATION_ERASE, erase, "EraseCard");
    }
    // For flash, bytes is the start address of the block being reported. For SD files it is the
    // running total of sizes, with the file just deleted included.
    static std::string progress(std::uint64_t bytes, const std::string& item) {
        return "EraseCardProgress " + std::to_string(bytes) + " " + item + " erasing";
    }
};

TEST_F(Erase, NorCartridgeIsErasedSectorBySectorWithOneProgressEach) {
    auto card = insertNor(4194304, 0x89A2);
    // Puts bytes other than 0xFF into sector 18 (0x123456 / 0x10000), so the last check sees a
    // real erase and not a card that was blank from the start.
    card->setBytes(0x123456, {0x00, 0x11});
    open();
    Lines expected{"EraseCardInit 4194304 erasing"};
    // 4194304 / 0x10000 gives 64 sectors, so the addresses run from 0 to 63 * 65536 = 4128768 and
    // the card size itself is not reported.
    for (std::uint32_t sector = 0; sector < 64; ++sector) expected.push_back(progress(sector * 0x10000u, TQC));
    expected.push_back("EraseCard success");
    EXPECT_EQ(erase(TQC), expected);
    EXPECT_EQ(programmer_->count(Cmd::EraseSector), 64);
    EXPECT_EQ(card->bytes(0x123456, 2), (std::vector<std::uint8_t>{0xFF, 0xFF}));
}

TEST_F(Erase, NorChipWithoutKnownSectorsFailsAfterInitWithoutErasing) {
    // With this chip code the sector size comes back as 0. The size is asked for after the Init
    // answer, so Init still precedes the error, and no sector is touched.
    insertNor(4194304, 0x9999);
    open();
    EXPECT_EQ(erase(TQC), (Lines{"EraseCardInit 4194304 erasing", "EraseCard device_error Device error"}));
    EXPECT_EQ(programmer_->count(Cmd::EraseSector), 0);
    EXPECT_TRUE(log_->contains("Caught Kordo device exception: getCurrentVulmSectorSize physical "
                               "address0 returned 0 block size\n..\\..\\src\\Handlers\\"
                               "KordoPluginTamrinDeviceEraseCardHandler\nKordoPlugin::"
                               "TamrinDeviceEraseCardHandler::eraseFlashCard\n"));
}

TEST_F(Erase, NandCartridgeIsFormattedThenErasedAroundTableAndBadBlocks) {
    // 8388608 / 0x20000 gives 64 blocks, 0 to 63. Two bad blocks that are not neighbours make the
    // two entries of the new table differ.
    auto card = insertNand(8388608, 0x20000, {3, 10});
    card->setBytes(5 * 0x20000, {0x42});
    open();
    const Lines lines = erase(TQC);

    Lines expected{"EraseCardInit 8388608 erasing"};
    // The first pass is the format's scan. It reports bad blocks too, because it has to look at a
    // block to learn its state.
    for (std::uint32_t block = 2; block < 64; ++block) expected.push_back(progress(block * 0x20000u, TQC));
    expected.push_back("EraseCardInit 8388608 erasing");
    // The second pass erases data. It starts at block 1, since block 0 holds the table, and leaves
    // out the two bad blocks, so it reports 61 addresses.
    for (std::uint32_t block = 1; block < 64; ++block) {
        if (block != 3 && block != 10) expected.push_back(progress(block * 0x20000u, TQC));
    }
    expected.push_back("EraseCard success");
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(log_->contains("Formatting Nand memory"));

    // The new table: marker, block size, first data block 1, two bad blocks at list 128
    // with entries "good blocks before it": 1 (block 2) and 7 (blocks 2, 4 to 9).
    const auto page = card->bytes(0, 2048);
    EXPECT_EQ(std::vector<std::uint8_t>(page.begin(), page.begin() + 4),
              (std::vector<std::uint8_t>{0xDD, 0xCC, 0xBB, 0xAA}));
    EXPECT_EQ(page[12], 1);
    EXPECT_EQ(page[13], 2);
    EXPECT_EQ(page[16], 2);
    // An entry takes two bytes, low byte first: 1, 0 is the value 1 and 7, 0 is the value 7. The
    // place after the last entry still reads 0xFF.
    EXPECT_EQ(std::vector<std::uint8_t>(page.begin() + 128, page.begin() + 134),
              (std::vector<std::uint8_t>{1, 0, 7, 0, 0xFF, 0xFF}));
    // Bad blocks are never erased; data blocks are.
    const auto erased = card->erasures();
    EXPECT_EQ(erased.count(3 * 0x20000u), 0u);
    EXPECT_EQ(erased.count(10 * 0x20000u), 0u);
    EXPECT_EQ(card->bytes(5 * 0x20000, 1), (std::vector<std::uint8_t>{0xFF}));
}

// Bad blocks at the card's end leave fewer card addresses than physical ones: the erase
// ends on the last good block and never addresses past the card.
struct BadEnd {
    // One card layout: the block size in bytes and the physical numbers of its bad blocks.
    std::uint32_t blockSize;
    std::vector<std::uint32_t> bad;
};
class EraseBadEnd : public Erase, public ::testing::WithParamInterface<BadEnd> {};

TEST_P(EraseBadEnd, EndsCompletedOnTheLastGoodBlock) {
    const std::uint32_t cardSize = 4194304, blockSize = GetParam().blockSize;
    const std::vector<std::uint32_t>& bad = GetParam().bad;
    insertNand(cardSize, blockSize, bad);
    open();
    const Lines lines = erase(TQC);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "EraseCard success");
    // Walks down from the card's last block to the first one not listed as bad. With 0x20000
    // blocks the last is 4194304 / 131072 - 1 = 31; if 30 and 31 are bad, the result is 29.
    std::uint32_t lastGood = cardSize / blockSize - 1;
    while (std::find(bad.begin(), bad.end(), lastGood) != bad.end()) --lastGood;
    // The line before the final answer is the last progress, so it must carry the last good
    // block's address.
    EXPECT_EQ(lines[lines.size() - 2], progress(lastGood * blockSize, TQC));
    // The request splits the byte address over two 16-bit fields, low half in wValue and high half
    // in wIndex. Block 30 of 0x20000 bytes is 0x3C0000, so wValue is 0 and wIndex is 60.
    for (const auto& request : programmer_->requests(Cmd::EraseSector)) {
        EXPECT_LT(request.setup.wValue + 65536u * request.setup.wIndex, cardSize);
    }
    EXPECT_EQ(programmer_->cartridge(0)->erasures().count(lastGood * blockSize), 1u);
}

// The sizes give 32, 256 and 16 blocks. The row with block 7 joins a bad block inside the card to
// bad ones at its end, so the address shift and the early end are tried together.
INSTANTIATE_TEST_SUITE_P(Nand, EraseBadEnd,
                         ::testing::Values(BadEnd{0x20000, {31}}, BadEnd{0x20000, {30, 31}},
                                           BadEnd{0x4000, {255}}, BadEnd{0x4000, {7, 254, 255}},
                                           BadEnd{0x40000, {15}}));

TEST_F(Erase, NandWhoseFirstBlockIsBadFailsBeforeErasingAnything) {
    // Block 0 is where the table goes, so the format can't work around it as it does around other
    // bad blocks.
    insertNand(8388608, 0x20000, {0});
    open();
    EXPECT_EQ(erase(TQC), (Lines{"EraseCardInit 8388608 erasing", "EraseCard device_error Device error"}));
    EXPECT_EQ(programmer_->count(Cmd::EraseSector), 0);
    EXPECT_EQ(programmer_->count(Cmd::WriteBuf), 0);
    EXPECT_TRUE(log_->contains("First Nand block is bad, zelNandBlockCheck returned error -6, can't "
                               "format the memory!"));
}

TEST_F(Erase, NandWithMoreBadBlocksThanTheTableHoldsIsRefusedBeforeTheTableIsWritten) {
    std::vector<std::uint32_t> bad;
    // Marks blocks 2 to 450 bad, 449 in all, one more than the table's limit of 448. The card has
    // 67108864 / 131072 = 512 blocks, so all of them exist.
    for (std::uint32_t block = 2; block < 2 + 449; ++block) bad.push_back(block);
    auto card = insertNand(67108864, 0x20000, bad, 0);
    // Taken before the run, so that the comparison at the end shows block 0's first page as it
    // was.
    const auto oldTable = card->bytes(0, 2048);
    open();
    const Lines lines = erase(TQC);
    EXPECT_EQ(lines.back(), "EraseCard device_error Device error");
    EXPECT_TRUE(log_->contains("More than 448 bad Nand blocks, can't format the memory!"));
    EXPECT_EQ(programmer_->count(Cmd::WriteBuf), 0);
    EXPECT_EQ(card->bytes(0, 2048), oldTable);
}

TEST_F(Erase, SdFilesAreDeletedInListOrderWithTheirSizes) {
    auto sd = insertSd();
    sd->deletePolls = 2;
    writeFile(sdRoot_ + "/charts/a.kap", pattern(100, 1));
    writeFile(sdRoot_ + "/charts/b.kap", pattern(2000, 2));
    writeFile(sdRoot_ + "/charts/keep.kap", pattern(10, 3));
    open();
    // Init gives the sum of the listed sizes, 100 + 2000. Paths come back with a leading backslash
    // and backslashes throughout, however the request wrote them.
    EXPECT_EQ(erase(SD, {"charts/a.kap", "\\charts\\b.kap"}),
              (Lines{"EraseCardInit 2100 erasing", progress(100, "\\charts\\a.kap"),
                     progress(2100, "\\charts\\b.kap"), "EraseCard success"}));
    EXPECT_FALSE(std::filesystem::exists(sdRoot_ + "/charts/a.kap"));
    EXPECT_FALSE(std::filesystem::exists(sdRoot_ + "/charts/b.kap"));
    EXPECT_TRUE(std::filesystem::exists(sdRoot_ + "/charts/keep.kap"));
}

TEST_F(Erase, SdFailuresEndWithTheirOwnCodes) {
    insertSd();
    writeFile(sdRoot_ + "/a.kap", pattern(100, 1));
    open();
    // A missing file is found while the total is computed: nothing is deleted.
    EXPECT_EQ(erase(SD, {"a.kap", "nope.kap"}), (Lines{"EraseCard device_error Device error"}));
    // This file comes first in the list, so finding it still there shows that the sizes of the
    // whole list are looked up before the first deletion.
    EXPECT_TRUE(std::filesystem::exists(sdRoot_ + "/a.kap"));
    EXPECT_TRUE(log_->contains("File \\nope.kap not found"));
}

TEST_F(Erase, UnknownSlotAndPathLeavingTheCardAreRefusedWithDeleteError) {
    insertSd();
    // A real file outside the card's folder lets the last check tell whether the erase reached it.
    writeFile(temp_ + "/outside.kap", pattern(10, 1));
    open();
    EXPECT_EQ(erase("XYZ"), (Lines{"EraseCard delete_error Unable to delete file"}));
    EXPECT_TRUE(log_->contains("Unrecognized slot name XYZ"));
    EXPECT_EQ(erase(SD, {"..\\outside.kap"}),
              (Lines{"EraseCard delete_error Unable to delete file",
                     "EraseCard delete_error Unable to delete file"}));
    EXPECT_TRUE(std::filesystem::exists(temp_ + "/outside.kap"));
}

TEST_F(Erase, EmptySdListAnswersZeroAndSuccess) {
    insertSd();
    open();
    // Nothing to delete counts as success here, while a write or verify with an empty list ends
    // with file_not_found.
    EXPECT_EQ(erase(SD), (Lines{"EraseCardInit 0 erasing", "EraseCard success"}));
}

}  // namespace
}  // namespace TamrinTest
