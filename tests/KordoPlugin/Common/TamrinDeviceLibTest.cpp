// The command layer on the wire: identification, request encodings, tries and recovery,
// result codes, as the simulated programmer sees them through driver and bus.
#include <functional>

#include "Common/TamrinDeviceLib.h"
#include "TamrinFixture.h"

using Cmd = tamrin::TamrinCommand;

using namespace TamrinTest;
using KordoPlugin::BIOSERR;
using KordoPlugin::TamrinDeviceLib;

namespace {

// A fresh fixture object is built for every test, so lib_ starts closed and a test has to call
// openDevice or openOn0 before commands reach the programmer.
class DeviceLibTest : public ProgrammerTest {
protected:
    // A programmer on link 0 and an open layer on it, its identification forgotten.
    std::shared_ptr<usbsim::SimProgrammer> openOn0(usbsim::SimProgrammer::Options options = {}) {
        // The programmer is plugged in first, since openDevice identifies it. Clearing the
        // transfers afterwards lets a test count requests from zero. The check is EXPECT because
        // gtest's fatal ASSERT leaves with a plain return, which a function that returns a pointer
        // can't do.
        auto p = plug(0, options);
        EXPECT_TRUE(lib_.openDevice(0));
        p->clearTransfers();
        return p;
    }
    // Matches on part of a log line, so callers may pass the full tag or just the end of the
    // message. The log grows through a whole test; where a message can repeat, take the count
    // before the step and compare the difference.
    int logged(const std::string& tagAndText) { return log_.count(tagAndText); }
    TamrinDeviceLib lib_;
};

const std::string TAG = "KordoPlugin::TamrinDeviceLib::";

}  // namespace

TEST_F(DeviceLibTest, OpenIdentifiesTheProgrammerFromItsInternalFlash) {
    auto p = plug(0);
    ASSERT_TRUE(lib_.openDevice(0));
    EXPECT_EQ(lib_.getDisplayName(), "Kordo Tamrin USB 2.0 (instance 0)");
    EXPECT_EQ(lib_.getInstance(), 0);
    EXPECT_EQ(lib_.getType(), 8u);
    EXPECT_EQ(lib_.getMode(), 2u);
    const auto& info = lib_.getFirmwareInfo();
    // The version bytes are compared as one list, so a mismatch prints the whole record and not
    // just one field.
    EXPECT_EQ((Bytes{info.minor, info.major, info.date[0], info.date[1], info.date[2], info.date[3], info.variant}),
              (Bytes{64, 1, 20, 3, 20, 15, 8}));
    EXPECT_EQ(logged(TAG + "openDevice: GetHandleCount returned 1"), 1);

    // Firmware pointer, record, variant, part-number pointer, marker, record, mode block.
    const auto seen = p->transfers();
    // One identification step is a control request, with its ten-byte block and the data sent
    // along (stage), followed by a bulk read of the given length. The stage carries the flash
    // address, low byte first.
    struct Expect {
        Bytes block;
        Bytes stage;
        uint32_t bulk;
    };
    // Bytes 6 and 7 of the block repeat the bulk length, low byte first: 0x84, 0 is 132. The last
    // step reads the mode block, which takes no address, so its stage is empty.
    const std::vector<Expect> expected = {
        {{0, 2, 0, 0, 0x0D, 0, 4, 0, 1, 0}, le32(0x800C), 4},
        {{0, 2, 0, 0, 0x0D, 0, 12, 0, 1, 0}, le32(0x8100), 12},
        {{0, 2, 0, 0, 0x0D, 0, 4, 0, 1, 0}, le32(0x8010), 4},
        {{0, 2, 0, 0, 0x0D, 0, 4, 0, 1, 0}, le32(0x7FF8), 4},
        {{0, 2, 0, 0, 0x0D, 0, 4, 0, 1, 0}, le32(0x7004), 4},
        {{0, 2, 0, 0, 0x0D, 0, 0x84, 0, 1, 0}, le32(0x7000), 132},
        {{0, 2, 0, 0, 0x10, 0, 12, 0, 1, 0}, {}, 12},
    };
    // Seven steps of two transfers make 14. This has to be an ASSERT, because the loop below
    // indexes seen by the expected count.
    ASSERT_EQ(seen.size(), expected.size() * 2);
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        // Step i sits at 2 * i (control) and 2 * i + 1 (bulk). Endpoint 0x81 is endpoint 1 with
        // the USB direction bit set, so data moves towards the host.
        ASSERT_TRUE(seen[2 * i].control);
        EXPECT_EQ(blockOf(seen[2 * i].setup), expected[i].block);
        EXPECT_EQ(seen[2 * i].dataOut, expected[i].stage);
        EXPECT_FALSE(seen[2 * i + 1].control);
        EXPECT_EQ(seen[2 * i + 1].endpoint, 0x81);
        EXPECT_EQ(seen[2 * i + 1].length, expected[i].bulk);
    }
}

TEST_F(DeviceLibTest, PartNumberDecidesTypeAndName) {
    struct Case {
        std::string part;
        uint32_t type;
        bool opens;
        std::string name;
    };
    // "59" is only the tail of the accepted "B59" and must not match. A rejected part number fails
    // the open and leaves type 0 with the name "Unknown device".
    const std::vector<Case> cases = {
        {"947", 6, true, "Kordo Tamrin USB 1.0 (instance 0)"},
        {"B59", 8, true, "Kordo Tamrin USB 2.0 (instance 0)"},
        {"B15", 0, false, "Unknown device"},
        {"59", 0, false, "Unknown device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        usbsim::SimProgrammer::Options o;
        o.partNumber = c.part;
        plug(0, o);
        // A new layer for each case keeps type and name of the previous one out of the result.
        // Closing and unplugging at the end frees link 0 for the next part number.
        TamrinDeviceLib lib;
        EXPECT_EQ(lib.openDevice(0), c.opens);
        EXPECT_EQ(lib.getType(), c.opens ? c.type : 0u);
        EXPECT_EQ(lib.getDisplayName(), c.name);
        EXPECT_EQ(lib.isOpen(), c.opens);
        lib.closeDevice();
        machine_->unplug(0);
    }
}

TEST_F(DeviceLibTest, BadFirmwareRecordOrMarkerFailsTheOpenAndFreesTheLink) {
    usbsim::SimProgrammer::Options bad;
    bad.validFirmwareRecord = false;
    auto p = plug(0, bad);
    EXPECT_FALSE(lib_.openDevice(0));
    EXPECT_FALSE(lib_.isOpen());
    // The mode block is the last identification step, so a count of zero shows that the open
    // stopped earlier, at the bad firmware record.
    EXPECT_EQ(p->count(Cmd::ReadModeBlock), 0);
    EXPECT_TRUE(TamrinDeviceLib::deviceAvailable(0)) << "the failed open closed its handle";

    // Part-number record marker 31 instead of 30: no type.
    auto q = plug(1);
    // 0x7004 is the address identification reads for the marker, so the value must be changed
    // after plugging and before the open.
    q->setInternalFlash(0x7004, le32(31));
    TamrinDeviceLib lib;
    EXPECT_FALSE(lib.openDevice(1));
    std::string part, revision;
    // -2 is the answer of a closed layer, so here it shows that the failed open didn't leave the
    // link open.
    EXPECT_EQ(lib.readPartNumber(part, revision), BIOSERR(-2)) << "closed again";
}

TEST_F(DeviceLibTest, ModeBlockGivesLoaderApplicationOrNothing) {
    // Mode 1 is the loader and mode 2 the application, as the default programmer reports. Mode 0
    // means the mode block couldn't be read.
    usbsim::SimProgrammer::Options loader;
    loader.loaderMode = true;
    plug(0, loader);
    ASSERT_TRUE(lib_.openDevice(0));
    EXPECT_EQ(lib_.getMode(), 1u);
    lib_.closeDevice();

    auto p = plug(1);
    // The fault has to be in place before openDevice, since the mode block is read during the
    // open.
    p->addFault({FaultKind::FailBulk, tamrin::codeOf(Cmd::ReadModeBlock)});
    TamrinDeviceLib lib;
    ASSERT_TRUE(lib.openDevice(1)) << "an unreadable mode block does not fail the open";
    EXPECT_EQ(lib.getMode(), 0u);
}

TEST_F(DeviceLibTest, AnotherHolderOfTheLinkKeepsTheProgrammerAway) {
    auto p = plug(0);
    // The count in the log includes the layer's own handle: alone it sees 1, and with this second
    // holder 2, which makes both deviceAvailable and openDevice refuse.
    holdLink(0);
    EXPECT_FALSE(TamrinDeviceLib::deviceAvailable(0));
    EXPECT_FALSE(lib_.openDevice(0));
    EXPECT_EQ(lib_.getInstance(), -1);
    // The refusal comes from the handle count alone, before the programmer gets its first request,
    // so the other holder's work is not disturbed.
    EXPECT_TRUE(p->transfers().empty());
    EXPECT_EQ(logged(TAG + "deviceAvailable: GetHandleCount returned 2"), 1);
    EXPECT_EQ(logged(TAG + "openDevice: GetHandleCount returned 2"), 1);
    EXPECT_FALSE(TamrinDeviceLib::deviceAvailable(5)) << "no link";
}

TEST_F(DeviceLibTest, ClosedLayerAnswersMinusTwoWithoutTouchingTheDriver) {
    // A programmer is plugged in on purpose: the empty transfer list at the end then shows that
    // the layer refused by itself. Commands answer -2, while the two functions with a bool result
    // answer false.
    auto p = plug(0);
    uint8_t buffer[64] = {};
    uint16_t tech = 0;
    int32_t handle = 0;
    KordoPlugin::TamrinCardRecord record;
    EXPECT_EQ(lib_.zelPing(), -2);
    EXPECT_EQ(lib_.zelGetLastResult(), -2);
    EXPECT_EQ(lib_.zelSetSlot(0, tech), -2);
    EXPECT_EQ(lib_.zelReadCardInfo(0, record), -2);
    EXPECT_EQ(lib_.zelReadData(buffer, 16), -2);
    EXPECT_EQ(lib_.KordoUSB2_WriteBlock(0, buffer, 16), -2);
    EXPECT_EQ(lib_.zelMediaOpen(1, handle), -2);
    EXPECT_EQ(lib_.zelMediaSetPath("\\a"), -2);
    EXPECT_EQ(lib_.zelGetBlockInternal(buffer, 0, 4), -2);
    EXPECT_FALSE(lib_.AbortUSBPipe(0));
    EXPECT_FALSE(lib_.ResetUSBPort());
    EXPECT_TRUE(p->transfers().empty());
}

TEST_F(DeviceLibTest, EmptyPathAndInternalSlotAddressSendNothing) {
    auto p = openOn0();
    // An empty path gives the non-zero result 2 although nothing was sent, so callers can't take
    // it for success.
    EXPECT_EQ(lib_.zelMediaSetPath(""), 2);
    // With slot 2 current, setting an address succeeds without a request. The block read below
    // then goes out as an internal flash read and carries its own address, 0x8010, not the 0x1234
    // set before.
    lib_.setCurrentSlot(2);
    EXPECT_EQ(lib_.zelSetAddress(0x1234), 0);
    EXPECT_TRUE(p->transfers().empty());
    uint8_t b[4];
    EXPECT_EQ(lib_.zelGetBlock(b, 0x8010, 4), 0);
    ASSERT_EQ(p->count(Cmd::GetBlockInternal), 1);
    EXPECT_EQ(p->requests(Cmd::GetBlockInternal)[0].dataOut, le32(0x8010));
    // 0x8010 holds the variant read during identification, and its low byte is the 8 that the
    // firmware info reports.
    EXPECT_EQ(b[0], 8);
}

// A programmer keeps no copy of its transfers unless a test switches its recorder on: the
// service's simulated programmers would hold every byte of a long write.
TEST_F(DeviceLibTest, RecorderIsOffUntilSwitchedOn) {
    // Plugged straight into the machine because programmers from plug() already record.
    auto p = std::make_shared<usbsim::SimProgrammer>();
    ASSERT_TRUE(machine_->plug(0, p));
    ASSERT_TRUE(lib_.openDevice(0));
    EXPECT_EQ(lib_.zelPing(), 0);
    EXPECT_TRUE(p->transfers().empty());
    // count looks only at recorded transfers. The ping above did send GetLastResult, but it stays
    // uncounted, and after switching on just the later ping shows up.
    EXPECT_EQ(p->count(Cmd::GetLastResult), 0);
    p->setRecording(true);
    EXPECT_EQ(lib_.zelPing(), 0);
    EXPECT_EQ(p->count(Cmd::GetLastResult), 1);
}

TEST_F(DeviceLibTest, RequestEncodings) {
    auto p = openOn0();
    auto sd = std::make_shared<usbsim::SimSdCard>();
    KordoTest::TempDir dir;
    sd->root = dir.path();
    KordoTest::writeFile(dir / "a.kap", "x");
    p->insertSd(3, sd);
    p->insertCartridge(0, usbsim::SimCartridge::nor(0x400000, 0x89A2, 0));
    uint16_t tech = 0;
    ASSERT_EQ(lib_.zelSetSlot(0, tech), 0);
    // 255 is the technology of a NOR cartridge, the value that TamrinDevice::getTescaType maps to
    // "nor_tesca".
    EXPECT_EQ(tech, 255);
    std::vector<uint8_t> data(30720, 0x55);
    uint8_t buffer[1024];
    int32_t handle = 0;
    uint32_t findHandle = 0;
    KordoPlugin::TamrinFindEntry entry{};
    KordoPlugin::TamrinCardRecord record;
    p->clearTransfers();

    // One command with its expected traffic: the request block, the data sent in the control
    // transfer (stage), then the bulk transfer. With bulkEndpoint -1 the command ends with the
    // control transfer. An empty bulkOut means the sent bytes aren't compared, as for reads.
    struct Case {
        std::string what;
        std::function<BIOSERR()> call;
        Bytes block;
        Bytes stage;
        int bulkEndpoint;  // -1: none
        uint32_t bulkLength;
        Bytes bulkOut;
    };
    // Block byte 4 is the request code; bytes 6-7 and 8-9 are two 16-bit fields, low byte first.
    // Address 0x20000 splits into 0x0000 and 0x0002, giving 0, 0, 2, 0, and length 30720 is
    // 0x7800, giving 0, 0x78. The cases run in order on one programmer: "set path" names the file
    // that the find and open cases then work on. Find first reads 322 bytes, four more than find
    // data, the size of the find handle it also fills.
    const std::vector<Case> cases = {
        {"set address", [&] { return lib_.zelSetAddress(0x20000); }, {1, 2, 0, 0, 0x66, 0, 0, 0, 2, 0}, {}, -1, 0, {}},
        {"read data", [&] { return lib_.zelReadData(buffer, 1024); }, {0, 2, 0, 0, 0x67, 0, 0, 4, 1, 0}, {}, 0x81, 1024, {}},
        {"write buf", [&] { return lib_.KordoUSB2_WriteBuf(0x800, data.data(), 30720); },
         {0, 2, 0, 0, 0x6B, 0, 0, 0x78, 2, 0}, le32(0x800), 0x02, 30720, data},
        {"write result", [&] { return lib_.KordoUSB2_GetWriteResult(); }, {1, 2, 0, 0, 0x6D, 0, 0, 0, 0, 0}, {}, -1, 0, {}},
        {"card info", [&] { return lib_.zelReadCardInfo(1, record); }, {0, 2, 0, 0, 0x62, 0, 0x40, 0, 1, 0}, {1, 0}, 0x81, 64, {}},
        {"set path", [&] { return lib_.zelMediaSetPath("\\a.kap"); }, {0, 2, 0, 0, 0x75, 0, 7, 0, 2, 0},
         le32(0), 0x02, 7, {0x5C, 0x61, 0x2E, 0x6B, 0x61, 0x70, 0}},
        {"find first", [&] { return lib_.zelMediaFindFirstFile(findHandle, entry); }, {0, 2, 0, 0, 0xB1, 0, 0x42, 1, 1, 0},
         le32(1), 0x81, 322, {}},
        {"find data", [&] { return lib_.zelMediaReadFindData(entry); }, {0, 2, 0, 0, 0xB1, 0, 0x3E, 1, 1, 0}, le32(0), 0x81, 318, {}},
        {"open", [&] { return lib_.zelMediaOpen(2, handle); }, {1, 2, 0, 0, 0xA0, 0, 2, 0, 0, 0}, {}, -1, 0, {}},
        {"erase internal", [&] { return lib_.zelEraseSectorInternal(0x8000); }, {1, 2, 0, 0, 0x0F, 0, 0, 0x80, 0, 0}, {}, -1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p->clearTransfers();
        EXPECT_EQ(c.call(), 0);
        auto seen = p->transfers();
        ASSERT_GE(seen.size(), 1u);
        EXPECT_EQ(blockOf(seen[0].setup), c.block);
        EXPECT_EQ(seen[0].dataOut, c.stage);
        // Commands without a bulk part get their whole reply, four bytes, in the control transfer.
        // Their block starts with 1, the others with 0.
        if (c.bulkEndpoint < 0) {
            EXPECT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].length, 4u);
            continue;
        }
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].endpoint, c.bulkEndpoint);
        EXPECT_EQ(seen[1].length, c.bulkLength);
        if (!c.bulkOut.empty()) {
            EXPECT_EQ(seen[1].dataOut, c.bulkOut);
        }
    }
    // The "open" case filled this in. No other file is open on the card, so the handle is the
    // lowest one, 1.
    EXPECT_EQ(handle, 1);
}

TEST_F(DeviceLibTest, FailedTriesAreFollowedByAbortAndReset) {
    auto p = openOn0();
    p->insertCartridge(0, usbsim::SimCartridge::nor(0x400000, 0x89A2, 0));
    uint16_t tech;
    ASSERT_EQ(lib_.zelSetSlot(0, tech), 0);
    uint8_t buffer[2048];
    // rounds is the number of tries before the call gives up, and pipe is the number expected in
    // the abort's log line: 0 for reads, 1 for writes.
    struct Case {
        std::string what;
        uint8_t code;
        FaultKind kind;
        std::function<BIOSERR()> call;
        BIOSERR result;
        int rounds;
        int pipe;
    };
    std::vector<uint8_t> data(1024, 0);
    // Tries and final code depend on the command: reading data gives up after 2 with -1, internal
    // reads after 3 and internal writes after 5, both with -2. A stalled request costs as many
    // tries as a failed bulk transfer.
    const std::vector<Case> cases = {
        {"read data, bulk fails", 0x67, FaultKind::FailBulk, [&] { return lib_.zelReadData(buffer, 1024); }, BIOSERR(-1), 2, 0},
        // A short read would hand stale bytes on as data: it is a failed try.
        {"read data, bulk short", 0x67, FaultKind::ShortBulk, [&] { return lib_.zelReadData(buffer, 1024); }, BIOSERR(-1), 2, 0},
        {"internal read", 0x0D, FaultKind::FailBulk, [&] { return lib_.zelGetBlockInternal(buffer, 0, 16); }, BIOSERR(-2), 3, 0},
        {"internal write", 0x0E, FaultKind::FailBulk, [&] { return lib_.zelPutBuf(data.data(), 0, 16); }, BIOSERR(-2), 5, 1},
        {"internal read, request stalls", 0x0D, FaultKind::FailControl, [&] { return lib_.zelGetBlockInternal(buffer, 0, 16); }, BIOSERR(-2), 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case's fault never runs out by itself, so it must be removed here. Clearing
        // the transfers makes the count below cover this case alone.
        p->clearFaults();
        p->clearTransfers();
        const std::string abort = TAG + "AbortUSBPipe: [1](0, " + std::to_string(c.pipe) + ")";
        // The log keeps the lines of earlier cases, so the counts before the call are subtracted
        // below.
        const int aborts = log_.count(abort), resets = log_.count(TAG + "ResetUSBPort: [1]USB reset");
        // The -1 keeps the fault active for all tries, which makes the call use up its rounds.
        p->addFault({c.kind, c.code, 8, -1});
        EXPECT_EQ(c.call(), c.result);
        // Requests, aborts and resets must agree: each failed try is followed by one abort and one
        // reset, the last try included.
        EXPECT_EQ(p->count(c.code), c.rounds);
        EXPECT_EQ(log_.count(abort) - aborts, c.rounds);
        EXPECT_EQ(log_.count(TAG + "ResetUSBPort: [1]USB reset") - resets, c.rounds);
    }
    p->clearFaults();

    // A bulk write that moves fewer bytes than asked: one try, abort of pipe 1, reset.
    auto& log = log_;
    const int pipe1Aborts = log.count(TAG + "AbortUSBPipe: [1](0, 1)");
    // 720 is the number of bytes held back: 30720 - 720 = 30000, the figure in the log line below.
    p->addFault({FaultKind::ShortBulk, tamrin::codeOf(Cmd::WriteBuf), 720});
    std::vector<uint8_t> block(30720, 0);
    // The failed buffer write ends the block write, so the programmer is not asked for a write
    // result.
    EXPECT_EQ(lib_.KordoUSB2_WriteBlock(0x800, block.data(), 30720), -1);
    EXPECT_EQ(p->count(Cmd::WriteBuf), 1);
    EXPECT_EQ(p->count(Cmd::GetWriteResult), 0);
    EXPECT_EQ(log.count(TAG + "AbortUSBPipe: [1](0, 1)") - pipe1Aborts, 1);
    EXPECT_EQ(log.count(TAG + "KordoUSB2_WriteBuf: [1]IOCTL_EZUSB_BULK_WRITE failed 30000"), 1);
    EXPECT_EQ(log.count(TAG + "KordoUSB2_WriteBlock: KordoUSB2_WriteBuf err -1 addr 0x00000800"), 1);
}

TEST_F(DeviceLibTest, ReplyRulesOfSingleCommands) {
    auto p = openOn0();
    uint16_t progress = 0, operation = 0, status = 0;
    // Upload status: check byte (b0 + b1 + b2) mod 256.
    p->addFault({FaultKind::ReplyWord, tamrin::codeOf(Cmd::UploadGetStatus), 0x37000532});
    EXPECT_EQ(lib_.zelUploadGetStatus(progress, operation, status), 0);
    EXPECT_EQ((std::vector<int>{progress, operation, status}), (std::vector<int>{50, 5, 0}));
    // The same reply with a check byte one too high. It gets its own code, -4, apart from the -1
    // of a failed transfer.
    p->addFault({FaultKind::ReplyWord, tamrin::codeOf(Cmd::UploadGetStatus), 0x38000532});
    EXPECT_EQ(lib_.zelUploadGetStatus(progress, operation, status), -4);
    {
        const int resets = log_.count("ResetUSBPort: [1]USB reset");
        // A reply of the wrong length counts as a transfer failure: -1 and one reset, with no
        // check byte looked at.
        p->addFault({FaultKind::ShortReply, tamrin::codeOf(Cmd::UploadGetStatus), 2});
        EXPECT_EQ(lib_.zelUploadGetStatus(progress, operation, status), -1);
        EXPECT_EQ(log_.count("ResetUSBPort: [1]USB reset") - resets, 1);
    }

    // Select: a non-zero answer is asked again at once; transfer failures reset.
    p->clearTransfers();
    // The answer 9 is given three times and 0 to the fourth request, so the call succeeds after
    // four requests. The caller sees nothing of the three refusals.
    p->addFault({FaultKind::ReplyWord, tamrin::codeOf(Cmd::MediaSelectFile), 9, 3});
    p->addFault({FaultKind::ReplyWord, tamrin::codeOf(Cmd::MediaSelectFile), 0, 1, 3});
    EXPECT_EQ(lib_.zelMediaSelectFile(5), 0);
    ASSERT_EQ(p->count(Cmd::MediaSelectFile), 4);
    // The handle, 5, travels in the block itself, in bytes 6-7.
    EXPECT_EQ(blockOf(p->requests(Cmd::MediaSelectFile)[0].setup), (Bytes{1, 2, 0, 0, 0xA1, 0, 5, 0, 0, 0}));
    p->clearFaults();
    p->clearTransfers();
    {
        const int resets = log_.count("[1]USB reset");
        // When the transfer itself fails, the select stops after three tries, each with a reset,
        // and returns -1.
        p->addFault({FaultKind::FailControl, tamrin::codeOf(Cmd::MediaSelectFile), 0, -1});
        EXPECT_EQ(lib_.zelMediaSelectFile(5), -1);
        EXPECT_EQ(p->count(Cmd::MediaSelectFile), 3);
        EXPECT_EQ(log_.count("[1]USB reset") - resets, 3);
    }
    p->clearFaults();

    // Ping needs exactly four bytes and tries once.
    p->clearTransfers();
    // The fault hits one reply only. Two pings leave exactly two requests, so the failed ping did
    // not ask again.
    p->addFault({FaultKind::ShortReply, tamrin::codeOf(Cmd::GetLastResult), 3});
    EXPECT_EQ(lib_.zelPing(), -1);
    EXPECT_EQ(lib_.zelPing(), 0);
    EXPECT_EQ(p->count(Cmd::GetLastResult), 2);
}

TEST_F(DeviceLibTest, MediaCommandsReachTheCardFolder) {
    auto p = openOn0();
    KordoTest::TempDir dir;
    auto sd = std::make_shared<usbsim::SimSdCard>();
    sd->root = dir.path();
    // With this off, the simulated card refuses to rename onto a file that exists.
    sd->renameReplaces = false;
    p->insertSd(3, sd);
    KordoTest::writeFile(dir / "a_TMP", "new");
    KordoTest::writeFile(dir / "a", "old");

    std::string cid;
    ASSERT_EQ(lib_.zelMediaReadCid(cid), 0);
    EXPECT_EQ(cid, "11223344556677889910203040506070");

    // The rename's own result is asked: a target that exists and may not be replaced.
    EXPECT_EQ(lib_.zelMediaRenameFile("\\a_TMP", "\\a"), 0x11);
    auto rename = p->requests(Cmd::MediaRenameFile);
    // A refused rename is sent once; unlike a select, it is not asked again.
    ASSERT_EQ(rename.size(), 1u);
    // The length 0x0A covers both names with their terminating zeros: "\a_TMP" takes 6 + 1 bytes
    // and "\a" 2 + 1, together 10.
    EXPECT_EQ(blockOf(rename[0].setup), (Bytes{0, 2, 0, 0, 0xAF, 0, 0x0A, 0, 2, 0}));
    EXPECT_EQ(KordoTest::readFile(dir / "a"), "old");
    // The refused rename left a_TMP in place, so the same call can now succeed and replace "old"
    // by "new".
    sd->renameReplaces = true;
    EXPECT_EQ(lib_.zelMediaRenameFile("\\a_TMP", "\\a"), 0);
    EXPECT_EQ(KordoTest::readFile(dir / "a"), "new");
    EXPECT_EQ(lib_.zelMediaRenameFile("\\gone", "\\b"), 2);

    uint32_t size = 0;
    int32_t handle = 0;
    // A missing file gives -27 when opened for reading, but 2 when renamed as above.
    EXPECT_EQ(lib_.zelMediaOpenFile("\\nope.kap", KordoPlugin::TAMRIN_OPEN_READ, size, handle), -27);
    ASSERT_EQ(lib_.zelMediaOpenFile("\\a", KordoPlugin::TAMRIN_OPEN_READ, size, handle), 0);
    // Three bytes, the length of "new": the size comes from the renamed file.
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(lib_.zelMediaCloseFile(handle), 0);
}

// The card's firmware hands out the lowest free handle, keeps at most eight files open, reads
// each open file through its own handle and refuses a handle once it is closed.
TEST_F(DeviceLibTest, CardFileHandlesAreTheLowestFreeOnesUpToEight) {
    auto p = openOn0();
    KordoTest::TempDir dir;
    auto sd = std::make_shared<usbsim::SimSdCard>();
    sd->root = dir.path();
    p->insertSd(3, sd);
    auto name = [](int i) { return "f" + std::to_string(i); };
    // Files f0 to f8 hold "aaaa" to "iiii", so the content read through a handle tells which file
    // it belongs to.
    for (int i = 0; i < 9; ++i) KordoTest::writeFile(dir / name(i), std::string(4, static_cast<char>('a' + i)));
    uint32_t size = 0;
    int32_t handle = 0;
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(lib_.zelMediaOpenFile("\\" + name(i), KordoPlugin::TAMRIN_OPEN_READ, size, handle), 0);
        EXPECT_EQ(handle, i + 1);
    }
    // The ninth file exists, so it is the limit of eight open files that refuses it.
    EXPECT_EQ(lib_.zelMediaOpenFile("\\" + name(8), KordoPlugin::TAMRIN_OPEN_READ, size, handle),
              KordoPlugin::BIOS_ERR_OPEN_HANDLE);
    // Closing 3 leaves one gap among eight handles. The second close must fail while 3 is unused;
    // after the next open the number is valid again, now for f8.
    EXPECT_EQ(lib_.zelMediaCloseFile(3), 0);
    EXPECT_NE(lib_.zelMediaCloseFile(3), 0);
    ASSERT_EQ(lib_.zelMediaOpenFile("\\" + name(8), KordoPlugin::TAMRIN_OPEN_READ, size, handle), 0);
    EXPECT_EQ(handle, 3);
    // Handle 3 now reads f8 ("iiii"), while 5 and 8 still read f4 and f7. Reusing a number must
    // not disturb the files open on other handles.
    for (const auto& [h, want] : std::vector<std::pair<int32_t, std::string>>{{3, "iiii"}, {5, "eeee"}, {8, "hhhh"}}) {
        uint8_t got[4] = {};
        ASSERT_EQ(lib_.zelMediaReadFilePiece(h, got, 4, 0), 0) << h;
        EXPECT_EQ(std::string(got, got + 4), want) << h;
    }
    for (int32_t h = 1; h <= 8; ++h) EXPECT_EQ(lib_.zelMediaCloseFile(h), 0) << h;
}
