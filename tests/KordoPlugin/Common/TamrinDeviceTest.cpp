// The programmer device (slot names, technologies, refusals) and the file stream on the
// programmer's SD card, whose files live in a temporary folder.
#include <functional>
#include <numeric>
#include <thread>

#include "Common/KordoPluginException.h"
#include "Common/TamrinDevice.h"
#include "Common/TamrinDeviceFileStream.h"
#include "Common/TamrinDeviceLib.h"
#include "Drovane/Requests.h"
#include "Drovane/SlotInfo.h"
#include "TamrinFixture.h"

using Cmd = tamrin::TamrinCommand;

using namespace TamrinTest;
using KordoPlugin::FileStream;
using KordoPlugin::TamrinDevice;
using KordoPlugin::TamrinDeviceFileStream;
using KordoPlugin::TamrinDeviceLib;

namespace {

// The description of what call throws (a plug-in exception), or "" when it does not.
std::string thrown(const std::function<void()>& call) {
    // Only plug-in exceptions are turned into text; others pass through and fail the test. Callers
    // compare with a non-empty prefix, so a call that wrongly succeeds gives "" and fails too.
    try {
        call();
    } catch (const KordoPlugin::Exception& e) {
        return e.getDescription();
    }
    return std::string();
}

// rfind with position 0 can match only at the start. A prefix is enough because the tests fix the
// message, source name and function lines and leave open what follows them.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string pattern(size_t length) {
    std::string s(length, '\0');
    // i * 7 alone would repeat after 256 bytes. The i / 251 part shifts the sequence: byte 0 is 0
    // and byte 256 is 1. Data taken from a wrong offset, such as a neighbouring 32768-byte piece,
    // therefore doesn't compare equal.
    for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

}  // namespace

TEST(TamrinDeviceMaps, SlotNamesTechnologiesAndMediaSlots) {
    // The layer is never opened, so these mappings must work without a programmer.
    TamrinDevice device(std::make_unique<TamrinDeviceLib>());
    EXPECT_EQ(device.getSlotNumber(Drovane::SlotInfo::SLOT_NAME_TQC), 0);
    EXPECT_EQ(device.getSlotNumber(Drovane::SlotInfo::SLOT_NAME_FP), 1);
    EXPECT_EQ(device.getSlotNumber(Drovane::SlotInfo::SLOT_NAME_SD), 3);
    EXPECT_TRUE(startsWith(thrown([&] { device.getSlotNumber("XYZ"); }),
                           "Unrecognized slot name XYZ\n..\\..\\src\\Common\\KordoPluginTamrinDevice\n"
                           "KordoPlugin::TamrinDevice::getSlotNumber\n"));
    EXPECT_TRUE(device.isMediaSlot(4));
    EXPECT_TRUE(device.isMediaSlot(3));
    EXPECT_FALSE(device.isMediaSlot(2));
    // Slots 3 and 4 are media slots and 2 is not, but an unknown number throws, so a caller can't
    // mistake it for an ordinary slot.
    EXPECT_TRUE(startsWith(thrown([&] { device.isMediaSlot(5); }), "Unrecognized slot number 5\n"));
    EXPECT_EQ(device.getTescaType(3), "nand_tesca");
    EXPECT_EQ(device.getTescaType(255), "nor_tesca");
    EXPECT_TRUE(startsWith(thrown([&] { device.getTescaType(0); }),
                           "Unrecognized card tech 0\n..\\..\\src\\Common\\KordoPluginTamrinDevice\n"
                           "KordoPlugin::TamrinDevice::getTescaType\n"));
    // The list has three entries in a fixed order, and the index is not the slot number: SD is
    // entry 2 but slot 3.
    ASSERT_EQ(device.getSlots().size(), 3u);
    EXPECT_EQ(device.getSlots()[0].getName(), Drovane::SlotInfo::SLOT_NAME_TQC);
    EXPECT_EQ(device.getSlots()[1].getType(), Drovane::SlotInfo::SLOT_TYPE_FP);
    EXPECT_EQ(device.getSlots()[2].getName(), Drovane::SlotInfo::SLOT_NAME_SD);
    EXPECT_FALSE(device.isAvailable()) << "a closed layer answers no ping";
}

TEST(TamrinDeviceMaps, AnUpdatingDeviceRefusesEveryOperation) {
    TamrinDevice device(std::make_unique<TamrinDeviceLib>());
    device.setState(KordoPlugin::DEVICE_UPDATING);
    Drovane::Requests::CardInfo request;
    // Code 4 is refused as busy here and as unsupported below, once the device is ready. The state
    // is thus checked before the code is looked at.
    for (KordoPlugin::OperationCode code : {0, 2, 4, 6}) {
        SCOPED_TRACE(code);
        EXPECT_TRUE(startsWith(thrown([&] { device.executeOperation(code, "op", request, nullptr); }),
                               "Can't execute operation, device busy\n..\\..\\src\\Common\\KordoPluginTamrinDevice\n"
                               "KordoPlugin::TamrinDevice::executeOperation\n"));
    }
    device.setState(KordoPlugin::DEVICE_READY);
    EXPECT_TRUE(startsWith(thrown([&] { device.executeOperation(4, "op", request, nullptr); }),
                           "Unsupported operation\n"));
    // A refused operation must not leave its id "op" behind as the current one.
    EXPECT_EQ(device.getCurrentOperationId(), "");
}

namespace {

class StreamTest : public ProgrammerTest {
protected:
    // The card goes in before the layer is opened. Clearing the transfers at the end drops the
    // identification, so wire() starts with the stream's own requests.
    void SetUp() override {
        ProgrammerTest::SetUp();
        p_ = plug(0);
        sd_ = std::make_shared<usbsim::SimSdCard>();
        sd_->root = dir_.path();
        p_->insertSd(3, sd_);
        ASSERT_TRUE(lib_.openDevice(0));
        p_->clearTransfers();
    }
    // Vendor requests of the data path only, as (code, value, stage) text.
    std::vector<std::string> wire() {
        std::vector<std::string> out;
        for (const auto& t : p_->transfers()) {
            // Bulk transfers are skipped, leaving the order of commands. Text entries make a
            // failed comparison readable.
            if (!t.control) continue;
            char line[64];
            // Only a four-byte stage is shown as a number; otherwise it prints 0. Three bytes are
            // put together, low byte first, which is enough for offsets below 16 MiB: 0x20, 0xCE,
            // 0 becomes 52768.
            std::snprintf(line, sizeof line, "%02X v%u s%u", t.setup.bRequest, t.setup.wValue,
                          t.dataOut.size() == 4 ? t.dataOut[0] | (t.dataOut[1] << 8) | (t.dataOut[2] << 16) : 0u);
            out.push_back(line);
        }
        return out;
    }
    // Declared first and so destroyed last: the folder outlives the programmer, card and layer
    // that work with it.
    KordoTest::TempDir dir_;
    std::shared_ptr<usbsim::SimProgrammer> p_;
    std::shared_ptr<usbsim::SimSdCard> sd_;
    TamrinDeviceLib lib_;
};

}  // namespace

TEST_F(StreamTest, AClosedStreamRefusesWithoutAskingTheProgrammer) {
    // Without a path the constructor opens nothing. Both the closed stream and the unknown mode
    // are caught before a request is sent.
    TamrinDeviceFileStream stream(&lib_);
    char buffer[8];
    EXPECT_TRUE(startsWith(thrown([&] { stream.read(buffer, 8); }), "File is not open\n"));
    EXPECT_TRUE(startsWith(thrown([&] { stream.write(buffer, 8); }), "File is not open\n"));
    EXPECT_TRUE(startsWith(thrown([&] { stream.size(); }), "File is not open\n"));
    EXPECT_TRUE(startsWith(thrown([&] { stream.open("\\a", static_cast<FileStream::OpenMode>(7), 0); }),
                           "Unknown OpenMode 7\n"));
    EXPECT_TRUE(p_->transfers().empty());
}

TEST_F(StreamTest, WritingCreatesTheFileWithItsSizeInPieces) {
    const std::string content = pattern(40000);
    {
        // The final size is passed at the open because it goes out with the create request, before
        // the first data.
        TamrinDeviceFileStream stream(&lib_, "\\x.kap", FileStream::WRITE, content.size());
        EXPECT_EQ(stream.name(), "\\x.kap");
        stream.write(content.data(), static_cast<uint32_t>(content.size()));
        EXPECT_EQ(stream.tell(), 40000u);
        stream.close();
        EXPECT_EQ(stream.name(), "");
    }
    // Path (6 characters and a zero make 7), create with a 12-byte record, open; then for each
    // piece a select of handle 1, the write at its offset and its result; last the close. 40000
    // bytes split into 32768 at offset 0 and 7232 at 32768.
    EXPECT_EQ(wire(), (std::vector<std::string>{"75 v7 s0", "80 v12 s0", "A0 v2 s0", "A1 v1 s0",
                                                "A5 v32768 s0", "7B v0 s0", "A1 v1 s0", "A5 v7232 s32768",
                                                "7B v0 s0", "A3 v1 s0"}));
    const auto create = p_->transfers();
    // The file record of the create: 8 zero bytes and the size.
    bool sawRecord = false;
    for (size_t i = 0; i + 1 < create.size(); ++i)
        if (create[i].control && create[i].setup.bRequest == 0x80) {
            // The size is stored low byte first: 0x40, 0x9C is 0x9C40, or 40000. The record is in
            // the bulk transfer right after the create request, hence i + 1.
            EXPECT_EQ(create[i + 1].dataOut, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x9C, 0, 0}));
            sawRecord = true;
        }
    EXPECT_TRUE(sawRecord);
    EXPECT_EQ(KordoTest::readFile(dir_ / "x.kap"), content);
}

TEST_F(StreamTest, ReadingTakesTheSizeFromTheProgrammerAndFollowsThePosition) {
    const std::string content = pattern(100000);
    KordoTest::writeFile(dir_ / "a.kap", content);
    // The size argument is 0 and plays no part when reading; the 100000 below comes from the file
    // info request.
    TamrinDeviceFileStream stream(&lib_, "\\a.kap", FileStream::READ, 0);
    EXPECT_EQ(stream.size(), 100000u);
    EXPECT_EQ(p_->count(Cmd::MediaCreateInfo), 0);
    EXPECT_EQ(p_->count(Cmd::MediaGetFileInfo), 1);
    std::string buffer(200, '\0');
    stream.seek(1000);
    EXPECT_EQ(stream.read(&buffer[0], 200), 200u);
    EXPECT_EQ(stream.tell(), 1200u);
    EXPECT_EQ(buffer, content.substr(1000, 200));

    // A block longer than one request moves in pieces, each at its own offset.
    p_->clearTransfers();
    std::string big(70000, '\0');
    // Seeking only moves the stream's position and sends nothing. The offset travels with the read
    // requests: 20000, then 52768 and 85536, for pieces of 32768, 32768 and 4464 bytes. The handle
    // is selected again before each piece.
    stream.seek(20000);
    stream.read(&big[0], 70000);
    EXPECT_EQ(big, content.substr(20000, 70000));
    EXPECT_EQ(wire(), (std::vector<std::string>{"A1 v1 s0", "A4 v32768 s20000", "A1 v1 s0", "A4 v32768 s52768",
                                                "A1 v1 s0", "A4 v4464 s85536"}));
}

TEST_F(StreamTest, FailuresAreExceptionsThatChangeNothing) {
    KordoTest::writeFile(dir_ / "a.kap", pattern(100));
    EXPECT_TRUE(startsWith(thrown([&] { TamrinDeviceFileStream s(&lib_, "\\nope.kap", FileStream::READ, 0); }),
                           "zelMediaOpenFile \\nope.kap returned error -27\n"
                           "..\\..\\src\\Common\\KordoPluginTamrinDeviceFileStream\n"
                           "KordoPlugin::TamrinDeviceFileStream::open\n"));

    TamrinDeviceFileStream stream(&lib_, "\\a.kap", FileStream::READ, 0);
    char buffer[4];
    // A read that comes back short is an error, not data.
    p_->addFault({FaultKind::ShortBulk, tamrin::codeOf(Cmd::MediaReadFile), 2});
    stream.seek(96);
    EXPECT_TRUE(startsWith(thrown([&] { stream.read(buffer, 4); }), "zelMediaReadFile returned error -1\n"));
    // A failed read leaves the position where it was, so the same read can simply be repeated, as
    // happens below.
    EXPECT_EQ(stream.tell(), 96u);
    // Reading past the end of the file is short too.
    p_->clearFaults();
    char tail[8];
    // Only 4 of the 100 bytes are left at position 96. Asking for 8 fails as a whole and doesn't
    // return the 4, so callers must limit the length by size() themselves.
    EXPECT_TRUE(startsWith(thrown([&] { stream.read(tail, 8); }), "zelMediaReadFile returned error -1\n"));
    EXPECT_EQ(stream.read(buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), pattern(100).substr(96, 4));

    // The programmer refuses the close: the stream stays open and can close later.
    p_->addFault({FaultKind::ReplyWord, tamrin::codeOf(Cmd::MediaCloseFile), 9});
    EXPECT_TRUE(startsWith(thrown([&] { stream.close(); }), "zelMediaCloseFile returned error 9\n"));
    EXPECT_TRUE(stream.isOpen());
    EXPECT_EQ(stream.name(), "\\a.kap");
    stream.close();
    EXPECT_FALSE(stream.isOpen());

    // A write the programmer reports as failed.
    TamrinDeviceFileStream out(&lib_, "\\b.kap", FileStream::WRITE, 4);
    // The data itself arrives; the error comes from the result asked for afterwards. 0x1C appears
    // in the message in decimal, as 28, and the position stays 0.
    p_->addFault({FaultKind::ReplyWord, tamrin::codeOf(Cmd::MediaGetWriteResult), 0x1C});
    EXPECT_TRUE(startsWith(thrown([&] { out.write("abcd", 4); }), "zelMediaWriteFile returned error 28\n"));
    EXPECT_EQ(out.tell(), 0u);
}

TEST_F(StreamTest, PingsFromAnotherThreadLeaveARunningReadIntact) {
    const std::string content = pattern(200000);
    KordoTest::writeFile(dir_ / "a.kap", content);
    TamrinDeviceFileStream stream(&lib_, "\\a.kap", FileStream::READ, 0);
    std::string read(content.size(), '\0');
    // The stream belongs to the reader thread alone. What the two threads share is the layer,
    // whose requests must not mix: a ping inside a read's request and bulk pair would spoil one or
    // both.
    std::thread reader([&] {
        for (uint32_t at = 0; at < content.size(); at += 10000) {
            // Twenty steps of 10000 bytes, each below the 32768-byte piece size, give the pings
            // many separate reads to fall between.
            stream.seek(at);
            stream.read(&read[at], 10000);
        }
    });
    // The device-list refresh pings while an operation drives the same layer.
    int answered = 0;
    for (int i = 0; i < 200; ++i) answered += lib_.zelPing() == 0;
    // The thread must have ended before its buffer is compared.
    reader.join();
    EXPECT_EQ(answered, 200);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two 200000-byte strings.
    EXPECT_TRUE(read == content);
}
