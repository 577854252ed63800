// The programmer's card information and read files through the real chain: the SD card's
// serial number, space and recursive listing, flash cartridges' technology, usable size and
// first block, byte ranges of SD-card files, failures and a stop that waits for the answer.
#include "ProgrammerFixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "BlockedThread.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Ruvel/Utils/Base64.h"

namespace TamrinTest {
namespace {

// Sends a card information request through the whole chain for one slot and hands back the
// recorded answer.
class CardInfo : public ProgrammerFixture {
protected:
    // Failures come back as an answer with an error code, so a null result means that no answer
    // was recorded; the tests assert against that before they read a field.
    std::unique_ptr<Drovane::Responses::CardInfo> info(const std::string& slot) {
        Drovane::Requests::CardInfo request;
        request.setSlot(slot);
        run(KordoPlugin::OPERATION_CARD_INFO, request, "CardInfo");
        return recorder_.last<Drovane::Responses::CardInfo>();
    }
};

class ReadFiles : public ProgrammerFixture {
protected:
    // A byte range of one file. Length 0 is a valid request and yields empty content, even for a
    // path that is not on the card.
    struct Slice {
        std::string path;
        std::uint32_t offset;
        std::uint32_t length;
    };
    // All slices travel in a single request and get a single answer, so one failing slice can
    // decide the outcome for the whole list.
    std::unique_ptr<Drovane::Responses::ReadFilesFromCard> read(const std::string& slot,
                                                                const std::vector<Slice>& slices) {
        Drovane::Files2Read list;
        list.setSlot(slot);
        for (const auto& slice : slices) list.addFile(slice.path, slice.offset, slice.length);
        Drovane::Requests::ReadFilesFromCard request;
        request.setFiles2Read(list);
        run(KordoPlugin::OPERATION_READ_FILES, request, "ReadFilesFromCard");
        return recorder_.last<Drovane::Responses::ReadFilesFromCard>();
    }
};

// Sizes stay text, as the answer carries them, so they are compared as strings such as "100".
std::vector<std::pair<std::string, std::string>> listing(const Drovane::FileInformationList& files) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& file : files) out.emplace_back(file.getPath(), file.getSize());
    return out;
}

TEST_F(CardInfo, SdCardIsDescribedWithSerialSpaceAndEveryFile) {
    auto sd = insertSd();
    // The card holds 1,000,000,000 bytes, so 250,000,000 used leaves the 750,000,000 free that is
    // expected below.
    sd->usedSpaceOverride = 250000000;
    sd->volumeLabel = "CHARTS";
    writeFile(sdRoot_ + "/a.kap", pattern(100, 1));
    // Two nested folders: together with the root the listing walks three folders, hence the three
    // closed finds at the end.
    writeFile(sdRoot_ + "/d1/d2/c.kap", pattern(1, 2));
    open();
    auto answer = info(SD);
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->getError().isSuccess());
    EXPECT_EQ(answer->getTotalSize(), "1000000000");
    EXPECT_EQ(answer->getFreeSpace(), "750000000");
    EXPECT_EQ(answer->getCardType(), "sd");
    // The serial number's 16 digits are filled up with 24 zeros to a card id of 40 characters.
    EXPECT_EQ(answer->getCardId(), "1122339910203040" + std::string(24, '0'));
    EXPECT_EQ(answer->getFirstBlock(), "");
    auto files = listing(answer->getFiles());
    // Sorted because the order in which the folders are walked is not what this test fixes.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::pair<std::string, std::string>>{{"\\a.kap", "100"},
                                                                       {"\\d1\\d2\\c.kap", "1"}}));
    EXPECT_TRUE(log_->contains("Found directory \\d1\\d2"));
    // Every find the listing opened was closed again.
    EXPECT_EQ(programmer_->count(Cmd::MediaFindClose), 3);
}

TEST_F(CardInfo, NorCartridgeGivesTechnologySizeAndFirstBlock) {
    auto card = insertNor();
    card->setBytes(0, {'K', 'O', 'R', 'B'});
    open();
    auto answer = info(TQC);
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->getError().isSuccess());
    EXPECT_EQ(answer->getTotalSize(), "4194304");
    // Unlike the NAND cartridge, nothing is set aside here: all 4 MiB count as free.
    EXPECT_EQ(answer->getFreeSpace(), "4194304");
    EXPECT_EQ(answer->getCardType(), "nor_tesca");
    EXPECT_EQ(answer->getCardId(), "");
    // The first block is the cartridge's first 1024 bytes in base64; comparing the decoded bytes
    // also covers those after the four set here.
    EXPECT_EQ(Ruvel::Utils::base64_decode(answer->getFirstBlock()), bytesOf(card->bytes(0, 1024)));
    EXPECT_TRUE(answer->getFiles().empty());
}

TEST_F(CardInfo, NandCartridgeCountsTableAndBadBlocksOutOfItsFreeSpace) {
    // 0x4000000 bytes in blocks of 0x20000 make 512 blocks, three of them, 5, 6 and 100, marked
    // bad.
    auto card = insertNand(0x4000000, 0x20000, {5, 6, 100});
    card->setBytes(0x20000, {1, 2, 3});
    open();
    auto answer = info(TQC);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->getTotalSize(), std::to_string(0x4000000));
    // Three bad blocks and one for the table are taken off: 67,108,864 - 4 * 131,072 = 66,584,576.
    EXPECT_EQ(answer->getFreeSpace(), std::to_string(0x4000000 - 4 * 0x20000));
    EXPECT_EQ(answer->getCardType(), "nand_tesca");
    // Data begins in block 1, so the first block is read from 0x20000 and not from address 0.
    EXPECT_EQ(Ruvel::Utils::base64_decode(answer->getFirstBlock()), bytesOf(card->bytes(0x20000, 1024)));
}

// Two different routes to a failure: an empty slot raises a device exception and gives
// device_error, while an unknown slot name gives card_info_error.
TEST_F(CardInfo, FailuresAnswerEmptyFieldsWithTheirCodes) {
    open();  // no card anywhere
    auto noCard = info(SD);
    ASSERT_NE(noCard, nullptr);
    EXPECT_EQ(noCard->getError().getCode(), "device_error");
    EXPECT_EQ(noCard->getTotalSize(), "");
    EXPECT_TRUE(log_->contains("Caught TamrinDeviceException, msg = zelMediaDetect returned error"));
    auto unknown = info("XYZ");
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->getError().getCode(), "card_info_error");
    EXPECT_EQ(unknown->getError().getDescr(), "Error while checking card");
}

// A programmer whose folder listing never ends: the card information ends with the device
// error instead of listing for ever, and the find it opened is closed.
TEST_F(CardInfo, AListingThatNeverEndsIsADeviceError) {
    insertSd();
    writeFile(sdRoot_ + "/a.kap", pattern(10, 1));
    open();
    programmer_->setAnswering(usbsim::SimProgrammer::Answering::Endless);
    auto answer = info(SD);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->getError().getCode(), "device_error");
    EXPECT_TRUE(answer->getFiles().empty());
    // The listing gives up once a folder passes 65536 entries, which is what ends the loop when
    // the programmer never reports the last one.
    EXPECT_TRUE(log_->contains("Folder \\ lists more than 65536 entries"));
    // The error path has to close the root's find as well, or the programmer would be left with it
    // open.
    EXPECT_EQ(programmer_->count(Cmd::MediaFindClose), 1);
}

TEST_F(CardInfo, StopWaitsForTheAnswerAndThenPostsTheCancel) {
    insertSd();
    writeFile(sdRoot_ + "/a.kap", pattern(10, 3));
    open();
    // Set before the operation starts, so that the run is sure to stop at this request.
    programmer_->setGate(Cmd::MediaFindFirstFile);
    Drovane::Requests::CardInfo request;
    request.setSlot(SD);
    start(KordoPlugin::OPERATION_CARD_INFO, request);
    ASSERT_TRUE(programmer_->waitAtGate());
    // Taken on the test's own thread, because that is the one that blocks in cancelOperation()
    // below.
    std::atomic<pid_t> cancellerId{TestSupport::threadId()};
    // A second thread has to open the gate: cancelOperation() holds this one until the run ends,
    // and the run cannot end while the gate is shut. Waiting for the block first proves that the
    // cancel really waits.
    std::thread releaser([this, &cancellerId] {
        EXPECT_TRUE(TestSupport::blockedOnFutex(cancellerId));  // the cancel waits for the run
        programmer_->releaseGate();
    });
    device_->cancelOperation();  // returns once the run has answered
    releaser.join();
    ASSERT_TRUE(recorder_.waitFor("CancelOperation"));
    // The order is the point: the operation's own answer comes first and is still a success, then
    // the cancel's.
    EXPECT_EQ(recorder_.lines(), (Lines{"CardInfo success", "CancelOperation success"}));
    EXPECT_TRUE(log_->contains("Waiting for the thread to complete"));
}

TEST_F(ReadFiles, SlicesAreAnsweredInRequestOrder) {
    insertSd();
    std::string a;
    // Byte i has the value i, so the content of a slice can be told from its offset.
    for (int i = 0; i < 100; ++i) a += static_cast<char>(i);
    writeFile(sdRoot_ + "/a.kap", a);
    const std::string big = pattern(100000, 4);
    writeFile(sdRoot_ + "/big.kap", big);
    open();
    // The file has 100 bytes: 96 + 4 ends exactly at its end and is read, while 96 + 5 = 101 goes
    // past it, so that slice is logged and left out without failing the rest.
    auto answer = read(SD, {{"\\a.kap", 0, 4},
                            {"\\a.kap", 96, 5},
                            {"\\nope.kap", 0, 0},
                            {"\\a.kap", 96, 4},
                            {"\\big.kap", 1000, 70000}});
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->getError().isSuccess());
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& file : answer->getFilesRead().getFiles()) got.emplace_back(file.getPath(), file.getContent());
    // Four slices answer five requests. Bytes 0 to 3 encode to AAECAw==, and bytes 96 to 99 to
    // YGFiYw==.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"\\a.kap", "AAECAw=="},
                       {"\\nope.kap", ""},
                       {"\\a.kap", "YGFiYw=="},
                       {"\\big.kap", Ruvel::Utils::base64_encode(big.substr(1000, 70000))}}));
    EXPECT_EQ(log_->count("Requested to read beyond eof"), 1);
}

TEST_F(ReadFiles, StopWaitsForTheAnswerAndThenPostsTheCancel) {
    insertSd();
    writeFile(sdRoot_ + "/a.kap", pattern(100, 6));
    open();
    // The gate holds the run inside the file read itself, so the stop arrives with a slice under
    // way.
    programmer_->setGate(Cmd::MediaReadFile);
    Drovane::Files2Read list;
    list.setSlot(SD);
    list.addFile("\\a.kap", 10, 20);
    Drovane::Requests::ReadFilesFromCard request;
    request.setFiles2Read(list);
    start(KordoPlugin::OPERATION_READ_FILES, request);
    ASSERT_TRUE(programmer_->waitAtGate());
    std::atomic<pid_t> cancellerId{TestSupport::threadId()};
    std::thread releaser([this, &cancellerId] {
        EXPECT_TRUE(TestSupport::blockedOnFutex(cancellerId));  // the cancel waits for the run
        programmer_->releaseGate();
    });
    device_->cancelOperation();  // returns once the run has answered
    releaser.join();
    ASSERT_TRUE(recorder_.waitFor("CancelOperation"));
    EXPECT_EQ(recorder_.lines(), (Lines{"ReadFilesFromCard success", "CancelOperation success"}));
    auto answer = recorder_.last<Drovane::Responses::ReadFilesFromCard>();
    ASSERT_NE(answer, nullptr);
    // The slice that was being read when the stop came is still delivered.
    EXPECT_EQ(answer->getFilesRead().getFileCount(), 1u);
}

TEST_F(ReadFiles, FailuresAnswerAnEmptyListWithTheirCodes) {
    insertSd();
    // The flash slot holds a card, so the refusal below comes from the kind of slot and not from
    // an empty one.
    insertNor();
    writeFile(sdRoot_ + "/a.kap", pattern(100, 5));
    open();
    auto flash = read(TQC, {{"\\a.kap", 0, 4}});
    ASSERT_NE(flash, nullptr);
    EXPECT_EQ(flash->getError().getCode(), "read_card_error");
    EXPECT_EQ(flash->getError().getDescr(), "Error while reading files");
    EXPECT_TRUE(log_->contains("Caught Kordo exception: " + TQC + " is not a media slot, can't read files"));

    // A path leaving the card is refused before the programmer hears of the request.
    for (const char* path : {"\\..\\x.kap", "../x.kap", "\\a\\..\\..\\x.kap", ".."}) {
        // Cleared in each round, so the check for no transfers speaks for this path alone.
        programmer_->clearTransfers();
        // The good slice comes first on purpose: no transfer at all shows that every path is
        // checked before any is read. In \a\..\..\x.kap the first step back reaches the root and
        // the second leaves it.
        auto outside = read(SD, {{"\\a.kap", 0, 4}, {path, 0, 4}});
        ASSERT_NE(outside, nullptr);
        EXPECT_EQ(outside->getError().getCode(), "read_card_error") << path;
        EXPECT_TRUE(outside->getFilesRead().getFiles().empty());
        EXPECT_TRUE(programmer_->transfers().empty()) << path;
    }
    EXPECT_TRUE(log_->contains("Caught Kordo exception: Path outside the card: \\..\\x.kap"));

    // With a length of 4 the missing file is really opened, unlike the zero-length slice above.
    // Its failure also discards the content already read from a.kap.
    auto missing = read(SD, {{"\\a.kap", 0, 4}, {"\\nope.kap", 0, 4}});
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->getError().getCode(), "device_error");
    EXPECT_TRUE(missing->getFilesRead().getFiles().empty());
}

}  // namespace
}  // namespace TamrinTest
