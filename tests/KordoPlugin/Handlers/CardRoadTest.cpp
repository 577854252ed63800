// The card operations as the core library drives them: the core library stand-in loads the
// built KordoPlugin.so, and every request travels through the plug-in's listeners to the
// card-reader handlers and back. One card goes through program, verify, checksum, read
// files, card info, an update and an erase, checked byte for byte after each step, on each
// kind of card volume (ext4, and FAT32 and exFAT mounted through FUSE).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "CardImage.h"
#include "Drovane/Drovane.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "PluginRoad.h"
#include "Ruvel/Utils/Base64.h"
#include "TestFiles.h"

#ifndef KORDO_PLUGIN_PATH
#error "KORDO_PLUGIN_PATH names the built plug-in"
#endif

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;
using TestSupport::chartFile;
using TestSupport::readFile;
using TestSupport::writeFile;

class CardRoad : public KordoTest::PluginRoadTest {
protected:
    CardRoad() : PluginRoadTest(KORDO_PLUGIN_PATH) {}
    void SetUp() override {
        fs::create_directories(card_);
        fs::create_directories(temp_ + "/hdd");
        openRoad("2\t" + card_ + "\n3\t" + temp_ + "/hdd\n");
    }

    const std::string card_ = temp_ + "/card";
};

// The card a mounted volume of each kind, listed in the drive table with "mounted".
class CardRoadOnVolume : public CardRoad, public ::testing::WithParamInterface<TestSupport::CardKind> {
protected:
    void SetUp() override {
        fs::create_directories(card_);
        fs::create_directories(temp_ + "/hdd");
        const std::string images = fs::is_directory("/dev/shm") ? "/dev/shm" : temp_;
        image_ = std::make_unique<TestSupport::CardImage>(
            GetParam(), images + "/road-" + fs::path(temp_).filename().string() + ".img", card_,
            36u << 20);
        if (!image_->reason().empty()) return;
        openRoad("2\t" + card_ + "\tmounted\n3\t" + temp_ + "/hdd\n");
    }
    void TearDown() override {
        CardRoad::TearDown();  // the plug-in lets go of the card first
        image_->unmount();
        fs::remove(image_->image());
    }

    std::unique_ptr<TestSupport::CardImage> image_;
};

TEST_P(CardRoadOnVolume, ProgramVerifyChecksumReadInspectUpdateErase) {
    if (!image_->reason().empty()) GTEST_SKIP() << image_->reason();
    const std::string a = chartFile(5000, 1), b = chartFile(70000, 2);
    writeFile(downloads_ + "/CC1/a.korb", a);
    writeFile(downloads_ + "/CC1/b.korb", b);
    const std::string cardA = card_ + "/CHARTS/a.korb", cardB = card_ + "/CHARTS/EU/b.korb";

    ASSERT_EQ(enumerate(), (Lines{"EnumerateDevices success"}));
    ASSERT_EQ(collector_.last<Drovane::Responses::EnumerateDevices>()->getDevices().size(), 1u);

    // program
    Drovane::Files2Write toWrite;
    toWrite.setDevice(card_);
    toWrite.setCartridgeCode("CC1");
    toWrite.addFile("a.korb", "CHARTS/a.korb");
    toWrite.addFile("b.korb", "CHARTS\\EU\\b.korb");
    Drovane::Requests::WriteCard write;
    write.setOperationCode("op-write");
    write.setFiles2Write(toWrite);
    hub_->submit(write);
    EXPECT_EQ(collector_.takeUntil("WriteCard"),
              (Lines{"WriteCardInit 75000 copying", "WriteCardProgress 75000 " + cardB + " copying",
                     "WriteCard success"}));
    EXPECT_EQ(collector_.last<Drovane::Responses::WriteCard>()->getOperationId(), "op-write");
    EXPECT_EQ(readFile(cardA), a);
    EXPECT_EQ(readFile(cardB), b);

    // verify
    Drovane::Files2Verify toVerify;
    toVerify.setCartridgeCode("CC1");
    toVerify.addFile(0, "a.korb", "CHARTS/a.korb");
    toVerify.addFile(0, "b.korb", "CHARTS/EU/b.korb");
    Drovane::Requests::VerifyCard verify;
    verify.setOperationCode("op-verify");
    verify.setDevice(card_);
    verify.setFiles2Verify(toVerify);
    hub_->submit(verify);
    EXPECT_EQ(collector_.takeUntil("VerifyCard"),
              (Lines{"VerifyCardInit 75000 checking", "VerifyCardProgress 5000 " + cardA + " verifying",
                     "VerifyCardProgress 75000 " + cardB + " verifying", "VerifyCard success"}));

    // checksum
    Drovane::Files2Checksum toChecksum;
    toChecksum.setDevice(card_);
    toChecksum.addFile("CHARTS/a.korb", 0);
    toChecksum.addFile("CHARTS/EU/b.korb", 0);
    Drovane::Requests::ChecksumCard checksum;
    checksum.setOperationCode("op-checksum");
    checksum.setFiles2Checksum(toChecksum);
    hub_->submit(checksum);
    EXPECT_EQ(collector_.takeUntil("ChecksumCard"),
              (Lines{"ChecksumCardInit 75000 checking", "ChecksumCardProgress 5000 " + cardA + " checksumming",
                     "ChecksumCardProgress 75000 " + cardB + " checksumming", "ChecksumCard success"}));

    // read files
    Drovane::Files2Read toRead;
    toRead.setDevice(card_);
    toRead.addFile("CHARTS/EU/b.korb", 100, 40);
    EXPECT_EQ(submitRead(toRead), (Lines{"ReadFilesFromCard success"}));
    const auto& filesRead = collector_.last<Drovane::Responses::ReadFilesFromCard>()->getFilesRead();
    ASSERT_EQ(filesRead.getFileCount(), 1u);
    EXPECT_EQ(Ruvel::Utils::base64_decode(filesRead.getFileAt(0).getContent()), b.substr(100, 40));

    // card info
    EXPECT_EQ(listCard(card_), (Lines{"CardInfo success", cardA + "=5000", cardB + "=70000"}));

    // update: a newer a.korb replaces the one on the card
    const std::string newer = chartFile(6000, 3);
    writeFile(downloads_ + "/CC1/a.korb", newer);
    Drovane::Files2Write update;
    update.setDevice(card_);
    update.setCartridgeCode("CC1");
    update.addFile("a.korb", "CHARTS/a.korb");
    write.setFiles2Write(update);
    hub_->submit(write);
    EXPECT_EQ(collector_.takeUntil("WriteCard").back(), "WriteCard success");
    EXPECT_EQ(readFile(cardA), newer);
    EXPECT_EQ(readFile(cardB), b);

    // erase
    Drovane::Files2Erase toErase;
    toErase.setDevice(card_);
    toErase.addFile("CHARTS/EU/b.korb");
    Drovane::Requests::EraseCard erase;
    erase.setOperationCode("op-erase");
    erase.setFiles2Erase(toErase);
    hub_->submit(erase);
    EXPECT_EQ(collector_.takeUntil("EraseCard"),
              (Lines{"EraseCardInit 70000 erasing", "EraseCardProgress 70000 " + cardB + " erasing",
                     "EraseCard success"}));
    EXPECT_FALSE(fs::exists(card_ + "/CHARTS/EU"));
    EXPECT_EQ(readFile(cardA), newer);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CardRoadOnVolume, ::testing::ValuesIn(TestSupport::CARD_KINDS),
                         [](const ::testing::TestParamInfo<TestSupport::CardKind>& kind) {
                             return std::string(kind.param.name);
                         });

// Each list answers what is plugged when it was asked: a card plugged or taken out just
// before a list shows in it, and a burst of lists gets one answer each.
TEST_F(CardRoad, ListsFollowCardsPluggedAndTakenOutAndEveryListIsAnswered) {
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& d : collector_.last<Drovane::Responses::EnumerateDevices>()->getDevices())
            out.push_back(d.getName());
        return out;
    };
    const std::string other = temp_ + "/other";
    fs::create_directories(other);
    ASSERT_EQ(enumerate(), (Lines{"EnumerateDevices success"}));
    EXPECT_EQ(names(), (Lines{card_}));

    TempDir::write(temp_ + "/drives", "2\t" + card_ + "\n2\t" + other + "\n");
    ASSERT_EQ(enumerate(), (Lines{"EnumerateDevices success"}));
    EXPECT_EQ(names(), (Lines{card_, other}));

    TempDir::write(temp_ + "/drives", "2\t" + other + "\n");
    constexpr int BURST = 20;
    for (int i = 0; i < BURST; ++i) {
        Drovane::Requests::EnumerateDevices list;
        list.setOperationCode("list");
        hub_->submit(list);
    }
    for (int i = 0; i < BURST; ++i) {
        ASSERT_EQ(collector_.takeUntil("EnumerateDevices"), (Lines{"EnumerateDevices success"}));
        EXPECT_EQ(names(), (Lines{other}));
    }
}

}  // namespace
