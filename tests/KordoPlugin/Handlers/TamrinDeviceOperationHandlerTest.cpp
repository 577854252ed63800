// The card set-up every flash and media operation starts with: slot selection, card
// record, empty slots, the NAND table, and the second flash slot's media lines. Driven
// through the checksum, whose answer to a set-up failure is "device_error".
#include "ProgrammerFixture.h"

#include <functional>

#include "Drovane/Requests.h"

namespace TamrinTest {
namespace {

using Fault = usbsim::SimProgrammer::Fault;

class CardSetUp : public ProgrammerFixture {
protected:
    std::string checksum(const std::string& slot) {
        Drovane::Files2Checksum list;
        list.setSlot(slot);
        Drovane::Requests::ChecksumCard request;
        request.setFiles2Checksum(list);
        return run(KordoPlugin::OPERATION_CHECKSUM, request, "ChecksumCard").back();
    }
};

TEST_F(CardSetUp, FailuresEndWithDeviceErrorAndTheFailingStep) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string slot;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"empty cartridge slot", [] {}, TQC, "zelGetCardInfo returned error -5"},
        {"no SD card", [] {}, SD, "zelMediaDetect returned error 14"},
        {"card record wrong twice",
         [this] {
             insertNor();
             programmer_->addFault({Fault::Kind::BadRecordSum, kordox64::codeOf(Cmd::ReadCardInfo), 0, 2});
         },
         TQC, "zelGetCardInfo returned error 23"},
        {"NAND without a table",
         [this] { insertNand(8388608, 0x20000, {}, 0); }, TQC,
         "zelNandReadTable returned error -7"},
        {"slot selection refused",
         [this] {
             insertNor();
             programmer_->addFault({Fault::Kind::FailControl, kordox64::codeOf(Cmd::SetSlot), 0, -1});
         },
         TQC, "zelSetSlot 0 returned error -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.prepare();
        open();
        EXPECT_EQ(checksum(c.slot), "ChecksumCard device_error Device error");
        EXPECT_TRUE(log_->contains("Caught TamrinDeviceException, msg = " + c.logged)) << c.logged;
        EXPECT_TRUE(log_->contains("KordoPlugin::TamrinDeviceChecksumCardHandler::initializeCard"));
    }
}

TEST_F(CardSetUp, SecondFlashSlotSelectsTheSecondMediaSlotFirst) {
    auto card = usbsim::SimCartridge::nor(4194304, 0x89A2, 0);
    card->setBytes(0, vectorOf(chartFile(1000, 1)));
    programmer_->insertCartridge(1, card);
    open();
    EXPECT_EQ(checksum(FP), "ChecksumCard success");
    std::vector<std::uint8_t> codes;
    for (const auto& transfer : programmer_->transfers()) {
        if (transfer.control) codes.push_back(transfer.setup.bRequest);
    }
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(std::vector<std::uint8_t>(codes.begin(), codes.begin() + 3),
              (std::vector<std::uint8_t>{0x74, 0x72, 0x60}));
    EXPECT_EQ(programmer_->requests(Cmd::MediaSetSlot).front().setup.wValue, 4);
    EXPECT_EQ(programmer_->requests(Cmd::SetSlot).front().setup.wValue, 1);
}

}  // namespace
}  // namespace TamrinTest
