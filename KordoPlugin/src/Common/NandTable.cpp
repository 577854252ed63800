/*
 * Keeps the block table of a card and turns it into the bytes of a page. Fill the fields first,
 * then call buildHeader() to encode them into cardHeader, then buildPage(), which copies that
 * header and adds logicalList. A field changed after buildHeader() does not reach the page until
 * the header is built again.
 */
#include "Common/NandTable.h"

#include <algorithm>
#include <cstring>

namespace KordoPlugin {

namespace {
// Lowest byte first on any machine: 0x11223344 is stored as 44 33 22 11.
void putU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace

void NandTable::clear() {
    marker = 0;
    timestamp = 0;
    blockSize = 0;
    firstDataBlock = 0;
    reserved = 0;
    cardSize = 0;
    blockCount = 0;
    listAddress = 0;
    logicalList.fill(0xFFFF);
    physicalList.fill(0xFFFF);
    version = 0;
    count = 0;
    valid = 0;
}

void NandTable::buildHeader(NandTable& table, std::uint32_t instance) {
    buildHeader(table, instance, std::time(nullptr));
}

void NandTable::buildHeader(NandTable& table, std::uint32_t instance, std::time_t now) {
    // Adding instance gives tables built in the same second different timestamps; the sum wraps at
    // 32 bits.
    table.timestamp = static_cast<std::uint32_t>(static_cast<std::uint64_t>(now)) + instance;
    std::uint8_t* h = table.cardHeader.data();
    putU32(h, table.marker);
    putU32(h + 4, table.timestamp);
    putU32(h + 8, table.blockSize);
    h[12] = static_cast<std::uint8_t>(table.firstDataBlock);
    // count is split between bytes 13 and 17: 300, or 0x012C, stores 0x2C here and 0x01 in byte
    // 17.
    h[13] = static_cast<std::uint8_t>(table.count);
    h[14] = static_cast<std::uint8_t>(table.listAddress);
    h[15] = static_cast<std::uint8_t>(table.listAddress >> 8);
    h[16] = table.version;
    h[17] = static_cast<std::uint8_t>(table.count >> 8);
}

void NandTable::buildPage(std::uint8_t* page) const {
    // page must have room for PAGE_SIZE bytes; those not written below stay 0xFF.
    std::memset(page, 0xFF, PAGE_SIZE);
    std::memcpy(page, cardHeader.data(), HEADER_SIZE);
    for (std::uint32_t i = 0; i < LIST_ENTRIES; ++i) {
        page[LIST_ADDRESS + 2 * i] = static_cast<std::uint8_t>(logicalList[i]);
        page[LIST_ADDRESS + 2 * i + 1] = static_cast<std::uint8_t>(logicalList[i] >> 8);
    }
}

bool NandTable::operator==(const NandTable& o) const {
    return marker == o.marker && timestamp == o.timestamp && blockSize == o.blockSize &&
           firstDataBlock == o.firstDataBlock && reserved == o.reserved && cardSize == o.cardSize &&
           blockCount == o.blockCount && listAddress == o.listAddress &&
           logicalList == o.logicalList && physicalList == o.physicalList &&
           version == o.version && count == o.count && cardHeader == o.cardHeader &&
           valid == o.valid;
}

// The list must be sorted in ascending order. For 3, 7, 9 the key 7 gives 1, the key 8 gives 2,
// and the key 10 gives 3, which is count and not a valid index.
std::uint32_t lowerBound(const std::uint16_t* list, std::uint32_t count, std::uint16_t key) {
    return static_cast<std::uint32_t>(std::lower_bound(list, list + count, key) - list);
}

}  // namespace KordoPlugin
