// The bad-block table of a NAND cartridge: on the card it is page 0 of block 0 (2048
// bytes: marker, timestamp, block size, first data block, count, list address, version and
// a list of at most 448 u16 entries at byte 128); in memory the command layer keeps one
// for the card in its current slot and maps card addresses through it. A plain value; the
// thread that drives the command layer is its only user.
//
// List entry i is the number of good blocks between the first data block and the i-th
// bad block; the physical block of bad block i is entry i + i + 1 + first data block.
#pragma once
#include <array>
#include <cstdint>
#include <ctime>

namespace KordoPlugin {

struct NandTable {
    static constexpr std::uint32_t MARKER = 0xAABBCCDD;
    static constexpr std::uint32_t PAGE_SIZE = 2048;        // bytes of the table page
    static constexpr std::uint32_t HEADER_SIZE = 18;        // bytes 0-17 of the page
    static constexpr std::uint32_t LIST_ADDRESS = 128;      // where the format puts the list
    static constexpr std::uint32_t LIST_ENTRIES = 448;      // u16 entries of the list
    static constexpr std::uint32_t LIST_BYTES = LIST_ENTRIES * 2;  // 896
    static constexpr std::uint32_t PHYSICAL_ENTRIES = 512;
    static constexpr std::uint8_t VERSION = 2;

    std::uint32_t marker = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t blockSize = 0;
    std::uint32_t firstDataBlock = 0;
    std::uint32_t reserved = 0;
    std::uint32_t cardSize = 0;    // set by the format procedure only
    std::uint32_t blockCount = 0;  // set by the format procedure only
    std::uint16_t listAddress = 0;
    std::array<std::uint16_t, LIST_ENTRIES> logicalList{};
    std::array<std::uint16_t, PHYSICAL_ENTRIES> physicalList{};
    std::uint8_t version = 0;
    std::uint16_t count = 0;  // bad blocks in the lists; never above LIST_ENTRIES
    std::array<std::uint8_t, HEADER_SIZE> cardHeader{};  // bytes 0-17 as on the card
    std::uint8_t valid = 0;

    // A cleared table (see clear()).
    NandTable() { clear(); }

    // Every field from the marker to the list address 0, both lists 0xFFFF, version,
    // count and valid flag 0; the card header is left as it is.
    void clear();

    // Sets the timestamp (now in seconds, low 32 bits, plus the instance number) and
    // builds the 18-byte card header from the table's fields in the on-card order.
    static void buildHeader(NandTable& table, std::uint32_t instance);
    static void buildHeader(NandTable& table, std::uint32_t instance, std::time_t now);

    // The 2048-byte page as the format procedure writes it: 0xFF, the card header at 0,
    // the logical list at 128.
    void buildPage(std::uint8_t* page) const;

    // Field-by-field comparison (card header and valid flag included).
    bool operator==(const NandTable& other) const;
    bool operator!=(const NandTable& other) const { return !(*this == other); }
};

// For an ascending list: the number of its first count entries that are strictly
// smaller than key (0 for an empty list).
std::uint32_t lowerBound(const std::uint16_t* list, std::uint32_t count, std::uint16_t key);

}  // namespace KordoPlugin
