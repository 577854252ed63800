// The programmer's card information through the real chain: the SD card's serial number,
// space and recursive listing, flash cartridges' technology, usable size and first block,
// and failures.
#include "ProgrammerFixture.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Ruvel/Utils/Base64.h"
#include "Sanitized.h"

namespace TamrinTest {
namespace {

class CardInfo : public ProgrammerFixture {
protected:
    std::unique_ptr<Drovane::Responses::CardInfo> info(const std::string& slot) {
        Drovane::Requests::CardInfo request;
        request.setSlot(slot);
        run(KordoPlugin::OPERATION_CARD_INFO, request, "CardInfo");
        return recorder_.last<Drovane::Responses::CardInfo>();
    }
};

std::vector<std::pair<std::string, std::string>> listing(const Drovane::FileInformationList& files) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& file : files) out.emplace_back(file.getPath(), file.getSize());
    return out;
}

TEST_F(CardInfo, SdCardIsDescribedWithSerialSpaceAndEveryFile) {
    auto sd = insertSd();
    sd->usedSpaceOverride = 250000000;
    sd->volumeLabel = "CHARTS";
    writeFile(sdRoot_ + "/a.kap", pattern(100, 1));
    writeFile(sdRoot_ + "/d1/d2/c.kap", pattern(1, 2));
    open();
    auto answer = info(SD);
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->getError().isSuccess());
    EXPECT_EQ(answer->getTotalSize(), "1000000000");
    EXPECT_EQ(answer->getFreeSpace(), "750000000");
    EXPECT_EQ(answer->getCardType(), "sd");
    EXPECT_EQ(answer->getCardId(), "1122339910203040" + std::string(24, '0'));
    EXPECT_EQ(answer->getFirstBlock(), "");
    auto files = listing(answer->getFiles());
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
    EXPECT_EQ(answer->getFreeSpace(), "4194304");
    EXPECT_EQ(answer->getCardType(), "nor_tesca");
    EXPECT_EQ(answer->getCardId(), "");
    EXPECT_EQ(Ruvel::Utils::base64_decode(answer->getFirstBlock()), bytesOf(card->bytes(0, 1024)));
    EXPECT_TRUE(answer->getFiles().empty());
}

TEST_F(CardInfo, NandCartridgeCountsTableAndBadBlocksOutOfItsFreeSpace) {
    auto card = insertNand(0x4000000, 0x20000, {5, 6, 100});
    card->setBytes(0x20000, {1, 2, 3});
    open();
    auto answer = info(TQC);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->getTotalSize(), std::to_string(0x4000000));
    EXPECT_EQ(answer->getFreeSpace(), std::to_string(0x4000000 - 4 * 0x20000));
    EXPECT_EQ(answer->getCardType(), "nand_tesca");
    EXPECT_EQ(Ruvel::Utils::base64_decode(answer->getFirstBlock()), bytesOf(card->bytes(0x20000, 1024)));
}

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
// error instead of listing for ever, and the find it opened is closed. Each entry is three
// exchanges with the programmer: under the sanitizers the folders' bound is smaller (the
// whole 65 536 took over a minute there on two cores).
TEST_F(CardInfo, AListingThatNeverEndsIsADeviceError) {
    const std::size_t bound = TestSupport::SANITIZED
                                  ? 2048
                                  : KordoPlugin::TamrinDeviceCardInfoHandler::MAX_FOLDER_ENTRIES;
    insertSd();
    writeFile(sdRoot_ + "/a.kap", pattern(10, 1));
    open(bound);
    programmer_->setAnswering(usbsim::SimProgrammer::Answering::Endless);
    auto answer = info(SD);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->getError().getCode(), "device_error");
    EXPECT_TRUE(answer->getFiles().empty());
    EXPECT_TRUE(log_->contains("Folder \\ lists more than " + std::to_string(bound) + " entries"));
    // Every entry up to the bound was asked for, and no more.
    EXPECT_EQ(programmer_->count(Cmd::MediaFindNextFile), static_cast<int>(bound));
    EXPECT_EQ(programmer_->count(Cmd::MediaFindClose), 1);
}

}  // namespace
}  // namespace TamrinTest
