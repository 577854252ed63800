// The command layer's flash-card side: card record, slot size, NOR erase sectors, the
// NAND bad-block table (read, mapping, block check, page write).
#include <algorithm>
#include <cstring>
#include <vector>

#include "Common/TamrinDeviceLib.h"
#include "kordox64/KordoIoctl.h"

namespace KordoPlugin {

using kordox64::ReadU16;
using kordox64::ReadU32;

namespace {

constexpr std::uint32_t KIB = 1024;

// How a NOR chip's erase sector size follows from the address: h is bits 16-23 of the
// bank-relative address; small sectors of smallSize where h is smallAt or smallAt2.
struct NorSectorRule {
    std::uint16_t chip;
    // Wider than the 16-bit id it is compared with, so -1 cannot equal a real one.
    std::int32_t extendedId;  // -1: any
    std::uint32_t size;       // 0: none
    std::uint32_t smallSize;  // 0: uniform
    std::int32_t smallAt;
    std::int32_t smallAt2;
};

// First match wins.
const NorSectorRule NOR_SECTORS[] = {
    {0x017E, 0x1200, 64 * KIB, 0, -1, -1},
    {0x017E, 0x2101, 128 * KIB, 0, -1, -1},
    {0x017E, 0x1001, 64 * KIB, 8 * KIB, 0x7F, -1},
    {0x017E, 0x1000, 64 * KIB, 8 * KIB, 0x00, -1},
    {0x017E, -1, 0, 0, -1, -1},
    {0x0193, -1, 64 * KIB, 0, -1, -1},
    {0x047E, 0x0C01, 64 * KIB, 0, -1, -1},
    {0x047E, -1, 64 * KIB, 8 * KIB, 0x00, 0x7F},
    {0x1FD5, -1, 128, 0, -1, -1},
    {0x8916, -1, 128 * KIB, 0, -1, -1},
    {0x8917, -1, 128 * KIB, 0, -1, -1},
    {0x8918, -1, 128 * KIB, 0, -1, -1},
    {0x89A2, -1, 64 * KIB, 0, -1, -1},
    {0x89A6, -1, 64 * KIB, 0, -1, -1},
    {0x89AA, -1, 64 * KIB, 0, -1, -1},
    {0x9858, -1, 64 * KIB, 8 * KIB, 0x00, -1},
    {0xC293, -1, 64 * KIB, 0, -1, -1},
};

// A row with a specific extended id must stand above the -1 row of its chip, or it is never
// reached. Chip 0x047E with id 0x0C01 gives 64 KiB at every h; with another id, h 0x7F gives 8 KiB
// and h 0x10 gives 64 KiB. A result of 0 means no known sector size, from a row of size 0 or from
// no match.
std::uint32_t norSectorSize(std::uint16_t chip, std::uint16_t extendedId, std::uint32_t h) {
    for (const NorSectorRule& rule : NOR_SECTORS) {
        if (rule.chip != chip) continue;
        if (rule.extendedId != -1 && rule.extendedId != extendedId) continue;
        if (rule.smallSize != 0 &&
            (static_cast<std::int32_t>(h) == rule.smallAt || static_cast<std::int32_t>(h) == rule.smallAt2))
            return rule.smallSize;
        return rule.size;
    }
    return 0;
}

}  // namespace

// Tries the request twice. A failed or short transfer clears the record and resets pipe and port
// before the next try; a wrong byte sum leaves the caller's record as it was. The record is filled
// only from a reply whose sum matches.
BIOSERR TamrinDeviceLib::zelReadCardInfo(std::uint16_t slot, TamrinCardRecord& record) {
    ExchangeLock exchange(exchangeLock_);
    if (!isOpen()) return BIOS_ERR_NOT_OPEN;
    bool sumFailed = false;
    for (int t = 0; t < 2; ++t) {
        std::uint8_t stage[2];
        kordox64::WriteU16(stage, slot);
        std::uint8_t reply[TamrinCardRecord::REPLY_SIZE] = {};
        std::uint32_t got = 0;
        bool ok = vendorRequest(false, tamrin::codeOf(tamrin::TamrinCommand::ReadCardInfo), TamrinCardRecord::REPLY_SIZE, 1,
                                stage, 2, &got);
        std::uint32_t moved = 0;
        if (ok) ok = bulk(true, reply, TamrinCardRecord::REPLY_SIZE, &moved);
        if (!ok || moved < TamrinCardRecord::REPLY_SIZE) {
            record.clear();
            AbortUSBPipe(kordox64::kPipeBulkIn);
            ResetUSBPort();
            continue;
        }
        const TamrinCardRecord received = TamrinCardRecord::fromBytes(reply);
        if (received.byteSum() == ReadU32(reply + TamrinCardRecord::CHECK_OFFSET)) {
            record = received;
            return BIOS_OK;
        }
        sumFailed = true;  // no recovery: the transfer itself worked
    }
    // A wrong sum on either try decides the error, even if the other try failed in the transfer.
    return sumFailed ? BIOS_ERR_CARD_CHECKSUM : BIOS_ERR_TRANSFER;
}

// The order matters: selecting the slot yields the technology, which is stored for the slot before
// it is initialised and its record read. An unknown technology is stored as none, so getSlotSize
// then gives 0. zelReadCardInfo takes exchangeLock_ again on this thread, so the lock must allow
// re-entry.
BIOSERR TamrinDeviceLib::zelGetCardInfo(std::uint16_t slot, TamrinCardRecord& record,
                                        std::uint16_t& technology) {
    ExchangeLock exchange(exchangeLock_);
    BIOSERR r = zelSetSlot(slot, technology);
    if (r != BIOS_OK) return r;
    if (technology != TAMRIN_TECH_NOR && technology != TAMRIN_TECH_NAND) {
        setTechnology(currentSlot_, TAMRIN_TECH_NONE);
        return BIOS_ERR_CARD_TECH;
    }
    setTechnology(currentSlot_, technology);
    r = zelSlotInit(slot);
    if (r != BIOS_OK) return r;
    return zelReadCardInfo(slot, record);
}

std::uint32_t TamrinDeviceLib::getSlotSize() const {
    if (currentSlot_ == TAMRIN_SLOT_INTERNAL) return INTERNAL_FLASH_SIZE;
    const std::uint16_t tech = getTechnology(currentSlot_);
    if (tech == TAMRIN_TECH_NAND || tech == TAMRIN_TECH_NOR) return getCardRecord(currentSlot_).cardSize();
    return 0;
}

// Skips the header blocks and the bad blocks listed before the address; without a loaded table the
// address passes unchanged. The list must be ascending, each value being the last logical block
// before a bad one. With 0x20000-byte blocks, firstDataBlock 1 and list {5, 9}, address 0xC0000 is
// block 6: one entry lies below it, so the result is 0x100000, block 8. Block 5 maps to 6, and bad
// block 7 is passed over.
std::uint32_t TamrinDeviceLib::logicalToPhysical(std::uint32_t address) const {
    if (getTechnology(currentSlot_) != TAMRIN_TECH_NAND || nandTable_.blockSize == 0) return address;
    const std::uint32_t blockSize = nandTable_.blockSize;
    const std::uint32_t block = address / blockSize;
    // Block numbers beyond the u16 list values have every listed bad block before them.
    const std::uint32_t before =
        block > 0xFFFF ? nandTable_.count
                       : lowerBound(nandTable_.logicalList.data(), nandTable_.count,
                                    static_cast<std::uint16_t>(block));
    return (before + nandTable_.firstDataBlock) * blockSize + address;
}

// Returns 0 with sectorStart 0 when no sector is known, so callers must test the size before using
// the start.
std::uint32_t TamrinDeviceLib::getCurrentVulmSectorSize(std::uint32_t address,
                                                        std::uint32_t& sectorStart) const {
    sectorStart = 0;
    const TamrinCardRecord& record = getCardRecord(currentSlot_);
    if (getTechnology(currentSlot_) == TAMRIN_TECH_NAND) {
        const std::uint32_t size = record.blockSize();
        if (size == 0) return 0;
        sectorStart = address - address % size;
        return size;
    }
    // The record describes two banks at most, whatever its bank count says; an address
    // beyond them has no sector.
    const unsigned banks = std::min<unsigned>(std::max<unsigned>(record.bankCount(), 1), 2);
    unsigned bank = 0;
    // Sector rules count from the start of a bank: with a first bank of 0x800000 bytes, address
    // 0x810000 becomes 0x10000 in bank 1, so h is 1.
    std::uint32_t relative = address;
    while (bank < banks && relative >= record.bankSize(bank)) {
        relative -= record.bankSize(bank);
        ++bank;
    }
    if (bank >= banks) return 0;
    const std::uint32_t h = (relative >> 16) & 0xFF;
    const std::uint32_t size = norSectorSize(record.chipId(bank), record.extendedId(bank), h);
    if (size == 0) return 0;
    // Rounds the whole address, not the bank-relative one; both agree only while each bank starts
    // on a multiple of the sector size.
    sectorStart = address - address % size;
    return size;
}

// Fills a local table and copies it to nandTable_ only after both reads and all checks pass, so a
// failure keeps the earlier mapping.
BIOSERR TamrinDeviceLib::zelNandReadTable() {
    ExchangeLock exchange(exchangeLock_);
    if (getTechnology(currentSlot_) != TAMRIN_TECH_NAND) return BIOS_ERR_NO_NAND;
    NandTable table;
    BIOSERR r = zelReadAt(table.cardHeader.data(), 0, NandTable::HEADER_SIZE);
    if (r != BIOS_OK) return r;
    const std::uint8_t* h = table.cardHeader.data();
    table.marker = ReadU32(h);
    if (table.marker != NandTable::MARKER) return BIOS_ERR_NAND_TABLE;
    table.valid = 1;
    table.timestamp = ReadU32(h + 4);
    table.blockSize = ReadU32(h + 8);
    if (table.blockSize == 0) return BIOS_ERR_NAND_TABLE;
    table.firstDataBlock = h[12];
    table.listAddress = ReadU16(h + 14);
    table.version = h[16];
    // From version 2 on, byte 17 is the high byte of the count: h[13] = 16 and h[17] = 1 give 272.
    // Older versions stop at 255.
    const std::uint32_t count = h[13] + (table.version >= 2 ? 256u * h[17] : 0u);
    // The lists hold 448 entries: a larger count comes from a damaged or foreign card.
    if (count > NandTable::LIST_ENTRIES) return BIOS_ERR_NAND_TABLE;
    table.count = static_cast<std::uint16_t>(count);
    std::uint8_t list[NandTable::LIST_BYTES];
    r = zelReadAt(list, table.listAddress, NandTable::LIST_BYTES);
    if (r != BIOS_OK) return r;
    for (std::uint32_t i = 0; i < NandTable::LIST_ENTRIES; ++i) table.logicalList[i] = ReadU16(list + 2 * i);
    // Turns each logical entry into the bad block's physical number, counting the bad blocks
    // before it: with firstDataBlock 1, entries 5 and 9 become 7 and 12.
    for (std::uint32_t i = 0; i < table.count; ++i)
        table.physicalList[i] =
            static_cast<std::uint16_t>(table.logicalList[i] + 1 + table.firstDataBlock + i);
    nandTable_ = table;
    return BIOS_OK;
}

// Looks at the last page of a 256 KiB block, otherwise at the first two pages. With 0x800-byte
// pages, block 3 is checked at 0xFF800 for 0x40000-byte blocks, and at 0x60000 and 0x60800 for
// 0x20000-byte ones.
BIOSERR TamrinDeviceLib::zelNandBlockCheck(std::uint16_t block, const TamrinCardRecord& record) {
    ExchangeLock exchange(exchangeLock_);
    const std::uint32_t s = record.blockSize();
    const std::uint32_t p = record.pageSize();
    std::vector<std::uint32_t> pages;
    if (s == 0x40000) {
        pages.push_back((block + 1u) * 0x40000u - p);
    } else {
        pages.push_back(block * s);
        pages.push_back(block * s + p);
    }
    for (std::uint32_t address : pages) {
        BIOSERR r = zelSetAddress(address);
        if (r != BIOS_OK) return r;
        std::uint8_t spare[16];
        r = zelReadSpare(spare);
        if (r != BIOS_OK) return r;
        // One byte other than 0xFF is enough, so a block whose spare area has been written counts
        // as bad too.
        if (std::any_of(spare, spare + 16, [](std::uint8_t b) { return b != 0xFF; }))
            return BIOS_ERR_NAND_BAD_BLOCK;
    }
    return BIOS_OK;
}

// Writes the table page to address 0 and reads it back, in up to five rounds. Each round erases
// first, since programming NAND cannot turn 0 bits back to 1. Five failed erases in a row end the
// call at once; a failed write, read or comparison starts another round. nandTable_ is not updated
// here.
BIOSERR TamrinDeviceLib::zelNandFormat(const NandTable& table) {
    ExchangeLock exchange(exchangeLock_);
    std::vector<std::uint8_t> page(NandTable::PAGE_SIZE);
    table.buildPage(page.data());
    std::vector<std::uint8_t> back(NandTable::PAGE_SIZE);
    BIOSERR r = BIOS_ERR_TRANSFER;
    for (int attempt = 0; attempt < 5; ++attempt) {
        for (int erase = 0; erase < 5; ++erase) {
            r = zelEraseSector(0);
            if (r == BIOS_OK) break;
        }
        if (r != BIOS_OK) return r;
        r = KordoUSB2_WriteBlock(0, page.data(), NandTable::PAGE_SIZE);
        if (r != BIOS_OK) continue;
        zelFinishWrite();
        r = zelSetAddress(0);
        if (r == BIOS_OK) r = zelReadData(back.data(), NandTable::PAGE_SIZE);
        if (r != BIOS_OK) continue;
        if (back == page) return BIOS_OK;
        r = BIOS_ERR_NAND_VERIFY;
    }
    // Holds the error of the last round only.
    return r;
}

}  // namespace KordoPlugin
