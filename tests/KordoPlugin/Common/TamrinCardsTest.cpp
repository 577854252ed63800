// Flash cards through the command layer: the card record and its sum, the NAND bad-block
// table (read, mapping, block check, page write) and the NOR erase sectors.
#include <vector>

#include "Common/NandTable.h"
#include "Common/TamrinDeviceLib.h"
#include "TamrinFixture.h"

using Cmd = tamrin::TamrinCommand;

using namespace TamrinTest;
using KordoPlugin::NandTable;
using KordoPlugin::TamrinCardRecord;
using KordoPlugin::TamrinDeviceLib;

namespace {

class CardsTest : public ProgrammerTest {
protected:
    // Opening the device causes transfers of its own. They are cleared so that each test sees just
    // the commands it triggers.
    void SetUp() override {
        ProgrammerTest::SetUp();
        p_ = plug(0);
        ASSERT_TRUE(lib_.openDevice(0));
        p_->clearTransfers();
    }
    // Selects slot 0 as the card set-up does and reads its record.
    int selectSlot0() {
        // Returns the result of the card query, 0 on success and -5 for an empty slot. The record
        // goes into the library's own entry for slot 0, which the later table, block and sector
        // calls use.
        lib_.setCurrentSlot(0);
        uint16_t tech = 0;
        return lib_.zelGetCardInfo(0, lib_.cardRecord(0), tech);
    }
    std::shared_ptr<usbsim::SimProgrammer> p_;
    TamrinDeviceLib lib_;
};

// Card writes that put a crafted table page at block 0.
void putTablePage(usbsim::SimCartridge& card, const std::vector<std::pair<size_t, Bytes>>& patches) {
    // Each patch is a byte offset on the card and the bytes to put there. Bytes that no patch
    // covers keep their value, so a test can damage one field of a valid table.
    for (const auto& patch : patches) card.setBytes(static_cast<uint32_t>(patch.first), patch.second);
}

}  // namespace

TEST_F(CardsTest, NorCardRecordIsReadWithItsSum) {
    p_->insertCartridge(0, usbsim::SimCartridge::nor(0x400000, 0x89A2, 0));
    ASSERT_EQ(selectSlot0(), 0);
    EXPECT_EQ(codes(*p_), (std::vector<int>{0x60, 0x61, 0x62}));
    const auto info = p_->requests(Cmd::ReadCardInfo)[0];
    EXPECT_EQ(info.dataOut, (Bytes{0, 0}));
    EXPECT_EQ(lib_.getTechnology(0), 255);
    const TamrinCardRecord& r = lib_.getCardRecord(0);
    EXPECT_EQ(r.bankCount(), 1);
    EXPECT_EQ(r.cardSize(), 0x400000u);
    EXPECT_EQ(r.chipId(0), 0x89A2);
    EXPECT_EQ(r.byteSum(), 428u);
    EXPECT_EQ(lib_.getSlotSize(), 0x400000u);
}

TEST_F(CardsTest, CardRecordSumAndTransferFailures) {
    p_->insertCartridge(0, usbsim::SimCartridge::nor(0x400000, 0x89A2, 0));
    struct Case {
        std::string what;
        std::vector<Fault> faults;
        int result;
        int resets;
    };
    // The query makes two attempts. A wrong sum is retried without a USB reset, while each failed
    // or short transfer costs one reset. The result is 23 as soon as one attempt delivered a
    // record with a wrong sum, and -1 if neither delivered a record. In the third case the last
    // field holds the fault back until the second attempt.
    const std::vector<Case> cases = {
        {"wrong sum, then right", {{FaultKind::BadRecordSum, tamrin::codeOf(Cmd::ReadCardInfo)}}, 0, 0},
        {"wrong sum twice", {{FaultKind::BadRecordSum, tamrin::codeOf(Cmd::ReadCardInfo), 0, 2}}, 23, 0},
        {"wrong sum, then failed bulk", {{FaultKind::BadRecordSum, tamrin::codeOf(Cmd::ReadCardInfo)}, {FaultKind::FailBulk, tamrin::codeOf(Cmd::ReadCardInfo), 0, 1, 1}}, 23, 1},
        {"failed bulk twice", {{FaultKind::FailBulk, tamrin::codeOf(Cmd::ReadCardInfo), 0, 2}}, -1, 2},
        {"short reply twice", {{FaultKind::ShortBulk, tamrin::codeOf(Cmd::ReadCardInfo), 1, 2}}, -1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p_->clearFaults();
        p_->clearTransfers();
        for (const Fault& f : c.faults) p_->addFault(f);
        // The log grows over all cases, so resets are counted as a difference from this value.
        const int resets = log_.count("[1]USB reset");
        TamrinCardRecord record;
        EXPECT_EQ(lib_.zelReadCardInfo(0, record), c.result);
        EXPECT_EQ(p_->count(Cmd::ReadCardInfo), 2);
        EXPECT_EQ(log_.count("[1]USB reset") - resets, c.resets);
        // A record that failed its check isn't handed out: the caller's fresh record keeps size 0.
        EXPECT_EQ(record.cardSize(), c.result == 0 ? 0x400000u : 0u);
    }
}

TEST_F(CardsTest, EmptySlotAndEmptyRecord) {
    // Starts with a value other than 0, independent of the technology that the library stores for
    // the slot, which must read 0 after the failed query.
    uint16_t tech = 7;
    lib_.setCurrentSlot(0);
    EXPECT_EQ(lib_.zelGetCardInfo(0, lib_.cardRecord(0), tech), -5);
    EXPECT_EQ(lib_.getTechnology(0), 0);
    EXPECT_EQ(lib_.getSlotSize(), 0u);
    lib_.setCurrentSlot(2);
    // Slot 2 reports a size of its own, 0x100000, although no card was inserted there.
    EXPECT_EQ(lib_.getSlotSize(), 0x100000u);
}

TEST(NandTableValues, LowerBoundCountsSmallerEntries) {
    struct Case {
        std::vector<uint16_t> list;
        uint16_t key;
        uint32_t expected;
    };
    // The result is the index of the first entry that isn't smaller than the key. Equal entries
    // don't count, so {1, 1} gives 0 for key 1 and 2 for key 2, and a key above all entries gives
    // the length of the list.
    const std::vector<Case> cases = {
        {{4, 9}, 4, 0}, {{4, 9}, 5, 1}, {{4, 9}, 10, 2}, {{}, 7, 0}, {{1, 1}, 1, 0}, {{1, 1}, 2, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KordoPlugin::lowerBound(c.list.data(), static_cast<uint32_t>(c.list.size()), c.key), c.expected);
}

TEST(NandTableValues, HeaderAndPageFollowTheOnCardLayout) {
    NandTable t;
    t.marker = NandTable::MARKER;
    t.blockSize = 0x20000;
    t.firstDataBlock = 1;
    t.count = 2;
    t.listAddress = 128;
    t.version = 2;
    t.logicalList[0] = 1;
    t.logicalList[1] = 7;
    NandTable::buildHeader(t, 0, 1700000000);
    std::vector<uint8_t> page(2048);
    t.buildPage(page.data());
    // Numbers are stored with the low byte first: marker, time stamp (1700000000 is 0x6553F100)
    // and block size take four bytes each. Then come the first data block, the low byte of the
    // count, the list address in two bytes (128 is 80 00), the version and the high byte of the
    // count.
    const Bytes head = {0xDD, 0xCC, 0xBB, 0xAA, 0x00, 0xF1, 0x53, 0x65, 0x00, 0x00, 0x02, 0x00, 0x01, 0x02, 0x80, 0x00, 0x02, 0x00};
    EXPECT_EQ(Bytes(page.begin(), page.begin() + 18), head);
    EXPECT_EQ(Bytes(page.begin() + 128, page.begin() + 132), (Bytes{1, 0, 7, 0}));
    // Everything outside the header and the two list entries must be 0xFF, the value of erased
    // flash.
    for (size_t i = 18; i < 128; ++i) ASSERT_EQ(page[i], 0xFF) << i;
    for (size_t i = 132; i < 2048; ++i) ASSERT_EQ(page[i], 0xFF) << i;
    EXPECT_EQ(t.timestamp, 1700000000u);
}

TEST_F(CardsTest, NandTableIsReadAndMapsAddressesAroundBadBlocks) {
    // 64 MiB in blocks of 0x20000 bytes make 512 blocks. Two bad blocks side by side and a distant
    // one test both a double and a single skip.
    auto card = usbsim::SimCartridge::nand(64u << 20, 0x20000, 2048, {5, 6, 100});
    card->writeFactoryTable(1);
    p_->insertCartridge(0, card);
    ASSERT_EQ(selectSlot0(), 0);
    p_->clearTransfers();
    ASSERT_EQ(lib_.zelNandReadTable(), 0);
    // Header at 0 (18 bytes), then the list at 128 (896 bytes).
    const auto addresses = p_->requests(Cmd::SetAddress);
    ASSERT_EQ(addresses.size(), 2u);
    EXPECT_EQ(blockOf(addresses[1].setup), (Bytes{1, 2, 0, 0, 0x66, 0, 0x80, 0, 0, 0}));
    const auto reads = p_->requests(Cmd::ReadData);
    EXPECT_EQ(reads[0].setup.wValue, 18);
    // The whole list is read whatever the count says: 448 entries of two bytes are 896 bytes.
    EXPECT_EQ(reads[1].setup.wValue, 896);

    const NandTable& t = lib_.getNandTable();
    EXPECT_EQ(t.count, 3);
    EXPECT_EQ(t.firstDataBlock, 1u);
    // An entry is the last logical block in front of a bad one. With data starting at block 1, bad
    // block 5 gives 5 - 2 = 3, block 6 gives 6 - 3 = 3 and block 100 gives 100 - 4 = 96. Unused
    // entries stay 0xFFFF.
    EXPECT_EQ((std::vector<uint16_t>(t.logicalList.begin(), t.logicalList.begin() + 4)),
              (std::vector<uint16_t>{3, 3, 96, 0xFFFF}));
    EXPECT_EQ((std::vector<uint16_t>(t.physicalList.begin(), t.physicalList.begin() + 3)),
              (std::vector<uint16_t>{5, 6, 100}));
    // Every logical block lands on a good physical block, in order.
    uint32_t previous = 0;
    // Starting from 0 with a strict comparison also requires that logical block 0 lies behind
    // block 0, where the table is. 200 blocks are enough to pass all three bad ones.
    for (uint32_t logical = 0; logical < 200; ++logical) {
        const uint32_t physical = lib_.logicalToPhysical(logical * 0x20000) / 0x20000;
        EXPECT_FALSE(card->isBadBlock(physical)) << logical;
        EXPECT_GT(physical, previous) << logical;
        previous = physical;
    }
    // Logical block 3 has no smaller list entry and moves only by the first data block, to 4, with
    // the offset 5 kept. Logical block 4 has two smaller entries and lands on 4 + 1 + 2 = 7.
    EXPECT_EQ(lib_.logicalToPhysical(0x20000 * 3 + 5), 0x20000u * 4 + 5);
    EXPECT_EQ(lib_.logicalToPhysical(0x20000 * 4), 0x20000u * 7);
}

TEST_F(CardsTest, DamagedTablesAreRefusedAndTheOldOneKept) {
    auto card = usbsim::SimCartridge::nand(8u << 20, 0x20000, 2048, {3});
    card->writeFactoryTable(1);
    p_->insertCartridge(0, card);
    ASSERT_EQ(selectSlot0(), 0);
    ASSERT_EQ(lib_.zelNandReadTable(), 0);
    // A copy, since later reads may change the library's table and the refused ones are compared
    // with this state.
    const NandTable good = lib_.getNandTable();
    struct Case {
        std::string what;
        std::vector<std::pair<size_t, Bytes>> patch;
        int result;
        uint16_t count;
    };
    // The count is split over bytes 13 and 17, so 449 (0x1C1) is written as C1 and 01. With
    // version 1 only byte 13 counts, which gives 3 and not 0x0503. This accepted case stands last
    // because it replaces the table that the others are compared with.
    const std::vector<Case> cases = {
        {"wrong marker", {{0, {0xDD, 0xCC, 0xBB, 0xAB}}}, -7, 0},
        {"block size 0", {{8, {0, 0, 0, 0}}}, -7, 0},
        // The lists hold 448 entries; a larger count would run past them.
        {"count 449", {{13, {0xC1}}, {17, {0x01}}}, -7, 0},
        {"version 1 ignores byte 17", {{13, {0x03}}, {16, {0x01}}, {17, {0x05}}}, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        card->writeFactoryTable(1);
        putTablePage(*card, c.patch);
        EXPECT_EQ(lib_.zelNandReadTable(), c.result);
        if (c.result != 0) {
            EXPECT_TRUE(lib_.getNandTable() == good);
        } else {
            EXPECT_EQ(lib_.getNandTable().count, c.count);
        }
    }
    // 255 is the technology that a NOR card reports. The card in the slot is unchanged, so the
    // refusal with 18 comes from this setting alone.
    lib_.setTechnology(0, 255);
    EXPECT_EQ(lib_.zelNandReadTable(), 18);
}

TEST_F(CardsTest, BlockCheckReadsTheSparesOfTheRightPages) {
    struct Case {
        uint32_t blockSize;
        usbsim::SimCartridge::BadMarkPages marks;
        std::vector<uint32_t> addresses;  // for block 2
        int result;
    };
    // With blocks of 0x40000 only the last page is looked at, so a mark on the first page goes
    // unnoticed. With 0x20000 it is the first page and then the second, 0x800 further on; a mark
    // found on the first page ends the check, and one on the last page is missed.
    const std::vector<Case> cases = {
        {0x40000, usbsim::SimCartridge::BadMarkPages::All, {3 * 0x40000 - 0x800}, -6},
        {0x40000, usbsim::SimCartridge::BadMarkPages::First, {3 * 0x40000 - 0x800}, 0},
        {0x20000, usbsim::SimCartridge::BadMarkPages::All, {2 * 0x20000}, -6},
        {0x20000, usbsim::SimCartridge::BadMarkPages::Last, {2 * 0x20000, 2 * 0x20000 + 0x800}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blockSize);
        auto card = usbsim::SimCartridge::nand(8u << 20, c.blockSize, 2048, {2});
        card->setBadMarkPages(c.marks);
        p_->insertCartridge(0, card);
        ASSERT_EQ(selectSlot0(), 0);
        p_->clearTransfers();
        EXPECT_EQ(lib_.zelNandBlockCheck(2, lib_.getCardRecord(0)), c.result);
        std::vector<uint32_t> seen;
        // The address travels in two halves, the low 16 bits in wValue and the high ones in
        // wIndex: 0xBF800 is sent as 0xF800 and 0xB.
        for (const auto& t : p_->requests(Cmd::SetAddress)) seen.push_back(t.setup.wValue | (t.setup.wIndex << 16));
        EXPECT_EQ(seen, c.addresses);
        EXPECT_EQ(p_->count(Cmd::ReadSpare), static_cast<int>(c.addresses.size()));
        // Block 1 carries no mark and must pass, which shows that the -6 belongs to block 2 and
        // not to the card.
        EXPECT_EQ(lib_.zelNandBlockCheck(1, lib_.getCardRecord(0)), 0);
    }
}

TEST_F(CardsTest, TablePageIsWrittenAndReadBack) {
    auto card = usbsim::SimCartridge::nand(8u << 20, 0x20000, 2048, {3, 10});
    p_->insertCartridge(0, card);
    ASSERT_EQ(selectSlot0(), 0);
    NandTable t;
    t.marker = NandTable::MARKER;
    t.blockSize = 0x20000;
    t.firstDataBlock = 1;
    t.count = 2;
    t.listAddress = 128;
    t.version = 2;
    t.logicalList[0] = 1;
    t.logicalList[1] = 7;
    NandTable::buildHeader(t, 0, 1700000000);
    // Programming flash can only turn ones into zeros, so without an erase these bytes would stay
    // 0 and the page comparison below would fail.
    card->setBytes(0, Bytes(16, 0x00));  // an old page: the erase must come first
    p_->clearTransfers();
    ASSERT_EQ(lib_.zelNandFormat(t), 0);
    EXPECT_EQ(codes(*p_), (std::vector<int>{0x68, 0x6B, 0x6D, 0x63, 0x66, 0x67}));
    std::vector<uint8_t> page(2048);
    t.buildPage(page.data());
    EXPECT_EQ(card->bytes(0, 2048), page);
    ASSERT_EQ(lib_.zelNandReadTable(), 0);
    EXPECT_EQ(lib_.getNandTable().count, 2);
    // The physical numbers aren't stored on the card but worked out while reading: the second
    // entry 7, plus 1 for the first data block and 2 for its place in the list, gives 10.
    EXPECT_EQ(lib_.getNandTable().physicalList[1], 10);

    // A write the programmer refuses on every attempt: five attempts, its result.
    p_->clearTransfers();
    // The count of -1 keeps the fault active for every attempt, so all five fail and the
    // programmer's own result word is returned.
    p_->addFault({FaultKind::ReplyWord, tamrin::codeOf(Cmd::GetWriteResult), 0x0C, -1});
    EXPECT_EQ(lib_.zelNandFormat(t), 0x0C);
    EXPECT_EQ(p_->count(Cmd::WriteBuf), 5);
}

TEST_F(CardsTest, NorSectorsMatchTheChipGeometry) {
    struct Case {
        std::string what;
        std::shared_ptr<usbsim::SimCartridge> card;
        size_t sectors;
    };
    const std::vector<Case> cases = {
        {"017E/1000", usbsim::SimCartridge::nor(0x800000, 0x017E, 0x1000), 135},
        {"017E/1001", usbsim::SimCartridge::nor(0x800000, 0x017E, 0x1001), 135},
        {"1FD5", usbsim::SimCartridge::nor(0x10000, 0x1FD5, 0), 512},
        {"two banks 89A2", usbsim::SimCartridge::nor(0x400000, 0x89A2, 0, 0x400000, 0x89A2, 0), 128},
        {"047E/other", usbsim::SimCartridge::nor(0x800000, 0x047E, 0x0001), 142},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p_->insertCartridge(0, c.card);
        ASSERT_EQ(selectSlot0(), 0);
        // Walk the card sector by sector; the simulator's own geometry must agree.
        size_t sectors = 0;
        // The walk advances by the size just returned. A size of 0 would keep it on the same
        // address forever, so the assertion on the size has to end the test and not merely record
        // a failure.
        for (uint32_t a = 0; a < c.card->cardSize();) {
            uint32_t start = 0, simStart = 0, simSize = 0;
            const uint32_t size = lib_.getCurrentVulmSectorSize(a, start);
            c.card->sectorOf(a, simStart, simSize);
            ASSERT_EQ(size, simSize) << std::hex << a;
            ASSERT_EQ(start, a);
            ASSERT_EQ(simStart, a);
            ASSERT_NE(size, 0u);
            a += size;
            ++sectors;
        }
        EXPECT_EQ(sectors, c.sectors);
        // Starts at 1 so that the check below can see the call set it to 0 for an address beyond
        // the card.
        uint32_t start = 1;
        EXPECT_EQ(lib_.getCurrentVulmSectorSize(c.card->cardSize(), start), 0u) << "beyond the banks";
        EXPECT_EQ(start, 0u);
    }
    // A bank count the record cannot describe: only its two banks are walked.
    p_->insertCartridge(0, usbsim::SimCartridge::nor(0x400000, 0x89A2, 0));
    ASSERT_EQ(selectSlot0(), 0);
    // Overwrites the bank count in the library's own record. With a single 0x400000 bank behind
    // it, 0x500000 lies outside and gives size 0, while 0x3F0000 still falls into the bank's last
    // sector of 0x10000 bytes.
    lib_.cardRecord(0).bytes[0] = 7;
    uint32_t start = 0;
    EXPECT_EQ(lib_.getCurrentVulmSectorSize(0x500000, start), 0u);
    EXPECT_EQ(lib_.getCurrentVulmSectorSize(0x3F0000, start), 0x10000u);
}
