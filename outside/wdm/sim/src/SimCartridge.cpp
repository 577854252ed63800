/*
 * Models a removable flash card in memory: NOR with one or two banks, or NAND with blocks, pages
 * and spare bytes. The two factories fill a fresh card with 0xFF, the erased state, and set the
 * technology code, 255 or 3, that the other methods branch on. Reading, programming and erasing
 * return SimReply words and work on one main array; NAND adds 16 spare bytes a page and a set of
 * bad block numbers. Programming only clears bits, so a used area must be erased before new data
 * fits.
 */
#include <algorithm>
#include <cstring>

#include "usbsim/SimProgrammer.h"

namespace usbsim {

namespace {

void putU32(std::vector<uint8_t>& v, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
void putU16(std::vector<uint8_t>& v, size_t at, uint16_t value) {
    v[at] = static_cast<uint8_t>(value);
    v[at + 1] = static_cast<uint8_t>(value >> 8);
}

constexpr uint32_t KIB = 1024;

}  // namespace

std::shared_ptr<SimCartridge> SimCartridge::nor(uint32_t bank0Size, uint16_t chip0, uint16_t ext0,
                                                uint32_t bank1Size, uint16_t chip1, uint16_t ext1) {
    std::shared_ptr<SimCartridge> c(new SimCartridge());
    c->technology_ = 255;
    // Both banks lie end to end in one array, so bank 1 starts at address bank0Size; a zero
    // bank1Size gives a card with one bank.
    c->main_.assign(static_cast<size_t>(bank0Size) + bank1Size, 0xFF);
    c->banks_[0] = bank0Size;
    c->banks_[1] = bank1Size;
    c->chips_[0] = chip0;
    c->chips_[1] = chip1;
    c->exts_[0] = ext0;
    c->exts_[1] = ext1;
    return c;
}

std::shared_ptr<SimCartridge> SimCartridge::nand(uint32_t cardSize, uint32_t blockSize, uint32_t pageSize,
                                                 std::vector<uint32_t> badBlocks, uint16_t chip) {
    std::shared_ptr<SimCartridge> c(new SimCartridge());
    c->technology_ = 3;
    c->main_.assign(cardSize, 0xFF);
    c->blockSize_ = blockSize;
    c->pageSize_ = pageSize;
    c->nandChip_ = chip;
    c->spare_.assign(pageSize ? static_cast<size_t>(cardSize / pageSize) * 16 : 0, 0xFF);
    c->bad_.insert(badBlocks.begin(), badBlocks.end());
    // Comes last, because it reads the geometry, the bad blocks and the spare array set above.
    c->setBadMarkPages(BadMarkPages::All);
    return c;
}

// Fields are little-endian. Both technologies put the card size at 1 and a chip id at 13, but
// bytes 17 to 20 are two ext words for NOR and the page size for NAND.
std::vector<uint8_t> SimCartridge::record() const {
    std::vector<uint8_t> r(26, 0);
    if (technology_ == 255) {
        r[0] = banks_[1] ? 2 : 1;
        putU32(r, 1, cardSize());
        putU32(r, 5, banks_[0]);
        putU32(r, 9, banks_[1]);
        putU16(r, 13, chips_[0]);
        putU16(r, 15, chips_[1]);
        putU16(r, 17, exts_[0]);
        putU16(r, 19, exts_[1]);
    } else {
        r[0] = 1;
        putU32(r, 1, cardSize());
        putU32(r, 5, cardSize());
        putU16(r, 13, nandChip_);
        putU32(r, 17, pageSize_);
        putU32(r, 21, blockSize_);
    }
    return r;
}

// Rewrites the spare bytes of the bad blocks: all become 0xFF, then the first spare byte of each
// chosen page becomes 0. With 64 pages a block, block 2 covers pages 128 to 191 and spare bytes
// 2048 to 3071; First then clears only byte 2048.
void SimCartridge::setBadMarkPages(BadMarkPages pages) {
    badMark_ = pages;
    if (technology_ != 3 || pageSize_ == 0 || blockSize_ == 0) return;
    const uint32_t pagesPerBlock = blockSize_ / pageSize_;
    for (uint32_t block : bad_) {
        const size_t first = static_cast<size_t>(block) * pagesPerBlock;
        if ((first + pagesPerBlock) * 16 > spare_.size()) continue;
        std::fill(spare_.begin() + first * 16, spare_.begin() + (first + pagesPerBlock) * 16, 0xFF);
        for (uint32_t p = 0; p < pagesPerBlock; ++p) {
            const bool mark = pages == BadMarkPages::All || (pages == BadMarkPages::First && p == 0) ||
                              (pages == BadMarkPages::Last && p + 1 == pagesPerBlock);
            if (mark) spare_[(first + p) * 16] = 0x00;
        }
    }
}

// Places the table directly in the first 2048 bytes of main_, past the bit-clearing rule of
// program(), so the card must be at least that large.
void SimCartridge::writeFactoryTable(uint32_t firstDataBlock, uint8_t version, uint32_t timestamp) {
    std::vector<uint8_t> page(2048, 0xFF);
    putU32(page, 0, 0xAABBCCDD);
    putU32(page, 4, timestamp);
    putU32(page, 8, blockSize_);
    // Each entry is counted from the block after firstDataBlock, less the bad blocks already
    // listed. With firstDataBlock 1, bad blocks 5 and 9 give 5-1-1-0 = 3 and 9-1-1-1 = 6.
    std::vector<uint16_t> entries;
    for (uint32_t b : bad_)
        if (b > firstDataBlock)
            entries.push_back(static_cast<uint16_t>(b - firstDataBlock - 1 - entries.size()));
    page[12] = static_cast<uint8_t>(firstDataBlock);
    page[13] = static_cast<uint8_t>(entries.size());
    putU16(page, 14, 128);
    page[16] = version;
    page[17] = static_cast<uint8_t>(entries.size() >> 8);
    for (size_t i = 0; i < entries.size() && i < 448; ++i) putU16(page, 128 + 2 * i, entries[i]);
    std::copy(page.begin(), page.end(), main_.begin());
}

std::vector<uint8_t> SimCartridge::bytes(uint32_t address, uint32_t length) const {
    // The sum is taken in 64 bits, since address plus length could wrap in 32 and pass the test.
    if (static_cast<uint64_t>(address) + length > main_.size()) return {};
    return std::vector<uint8_t>(main_.begin() + address, main_.begin() + address + length);
}

void SimCartridge::setBytes(uint32_t address, const std::vector<uint8_t>& data) {
    if (static_cast<uint64_t>(address) + data.size() > main_.size()) return;
    std::copy(data.begin(), data.end(), main_.begin() + address);
}

uint32_t SimCartridge::read(uint32_t address, uint8_t* out, uint32_t length) const {
    if (static_cast<uint64_t>(address) + length > main_.size()) return SimReply::kOutOfRange;
    const bool nand = technology_ == 3 && blockSize_ != 0;
    // Block by block: a good block's bytes are copied whole, a bad block reads BA D0 ...
    for (uint32_t done = 0; done < length;) {
        const uint32_t a = address + done;
        uint32_t piece = length - done;
        // A piece ends at the block boundary, since good or bad is a property of a whole block:
        // with 0x4000-byte blocks, 0x200 bytes from 0x3F00 are read as 0x100 and 0x100.
        if (nand) piece = std::min(piece, blockSize_ - a % blockSize_);
        if (nand && bad_.count(a / blockSize_)) {
            for (uint32_t i = 0; i < piece; ++i) out[done + i] = ((a + i) & 1) ? 0xD0 : 0xBA;
        } else {
            std::memcpy(out + done, main_.data() + a, piece);
        }
        done += piece;
    }
    return SimReply::kOk;
}

uint32_t SimCartridge::program(uint32_t address, const uint8_t* data, uint32_t length) {
    if (static_cast<uint64_t>(address) + length > main_.size()) return SimReply::kOutOfRange;
    if (technology_ == 3 && blockSize_) {
        // The length is tested first because address + length - 1 would wrap for an empty write at
        // address 0. One bad block in the range refuses the whole write.
        for (uint32_t b = address / blockSize_; length && b <= (address + length - 1) / blockSize_; ++b)
            if (bad_.count(b)) return SimReply::kBadBlock;
    }
    uint8_t* flash = main_.data() + address;
    // Programming only clears bits: first check that no byte needs a bit set, then clear,
    // eight bytes at a time.
    uint32_t i = 0;
    // A refused write changes nothing, as this check covers the full range before the second pass
    // stores. Flash 0xF0 with data 0x0F gives 0x0F & ~0xF0 = 0x0F, so kNotErased.
    for (; i + 8 <= length; i += 8) {
        uint64_t m, d;
        std::memcpy(&m, flash + i, 8);
        std::memcpy(&d, data + i, 8);
        if ((d & ~m) != 0) return SimReply::kNotErased;
    }
    for (; i < length; ++i)
        if ((data[i] & ~flash[i]) != 0) return SimReply::kNotErased;
    for (i = 0; i + 8 <= length; i += 8) {
        uint64_t m, d;
        std::memcpy(&m, flash + i, 8);
        std::memcpy(&d, data + i, 8);
        m &= d;
        std::memcpy(flash + i, &m, 8);
    }
    for (; i < length; ++i) flash[i] &= data[i];
    return SimReply::kOk;
}

void SimCartridge::sectorOf(uint32_t address, uint32_t& start, uint32_t& size) const {
    // Size stays 0 where no sector is known, which erase() takes as out of range.
    start = 0;
    size = 0;
    if (technology_ == 3) {
        if (blockSize_ == 0 || address >= main_.size()) return;
        size = blockSize_;
        start = address - address % blockSize_;
        return;
    }
    int bank = address < banks_[0] ? 0 : (address - banks_[0] < banks_[1] ? 1 : -1);
    if (bank < 0) return;
    const uint32_t base = bank == 0 ? 0 : banks_[0];
    const uint32_t rel = address - base;
    const uint16_t chip = chips_[bank];
    const uint16_t ext = exts_[bank];
    // rel counts from the bank's own start. Chip 0x9858 at 0x3000 is low, so its sector is 8 KiB
    // from 0x2000; at 0x12345 it is 64 KiB from 0x10000.
    const bool low = rel < 0x10000;
    const bool top = rel >= 0x7F0000 && rel < 0x800000;
    switch (chip) {
        case 0x89A2: case 0x89A6: case 0x89AA: case 0x0193: case 0xC293: size = 64 * KIB; break;
        case 0x8916: case 0x8917: case 0x8918: size = 128 * KIB; break;
        case 0x1FD5: size = 128; break;
        case 0x9858: size = low ? 8 * KIB : 64 * KIB; break;
        case 0x017E:
            if (ext == 0x1200) size = 64 * KIB;
            else if (ext == 0x2101) size = 128 * KIB;
            else if (ext == 0x1000) size = low ? 8 * KIB : 64 * KIB;
            else if (ext == 0x1001) size = top ? 8 * KIB : 64 * KIB;
            break;
        case 0x047E:
            if (ext == 0x0C01) size = 64 * KIB;
            else size = (low || top) ? 8 * KIB : 64 * KIB;
            break;
        default: break;
    }
    if (size) start = base + rel - rel % size;
}

uint32_t SimCartridge::erase(uint32_t address) {
    uint32_t start = 0, size = 0;
    sectorOf(address, start, size);
    if (size == 0) return SimReply::kOutOfRange;
    if (technology_ == 3 && bad_.count(start / blockSize_)) return SimReply::kBadBlock;
    std::fill(main_.begin() + start, main_.begin() + start + size, 0xFF);
    if (technology_ == 3 && pageSize_) {
        const size_t first = start / pageSize_;
        // The spare bytes are erased with their block. Bad blocks were refused above, so their
        // marks survive.
        std::fill(spare_.begin() + first * 16, spare_.begin() + (first + size / pageSize_) * 16, 0xFF);
    }
    erasures_[start]++;
    return SimReply::kOk;
}

std::vector<uint8_t> SimCartridge::spare(uint32_t address) const {
    std::vector<uint8_t> s(16, 0xFF);
    if (technology_ != 3 || pageSize_ == 0) return s;
    const size_t page = address / pageSize_;
    if ((page + 1) * 16 <= spare_.size()) std::copy(spare_.begin() + page * 16, spare_.begin() + page * 16 + 16, s.begin());
    return s;
}

std::map<uint32_t, int> SimCartridge::erasures() const { return erasures_; }

}  // namespace usbsim
