// The card record of a flash cartridge: the first 26 bytes of the programmer's 64-byte
// card-information reply, all numbers little-endian. A plain value kept per slot by the
// command layer (TamrinDeviceLib); no lock, used by the thread that drives the layer.
#pragma once
#include <array>
#include <cstdint>

namespace KordoPlugin {

struct TamrinCardRecord {
    static constexpr std::uint32_t SIZE = 26;        // bytes of the record
    static constexpr std::uint32_t REPLY_SIZE = 64;  // bytes of the card-information reply
    static constexpr std::uint32_t CHECK_OFFSET = 60;  // u32 byte sum of the record

    std::array<std::uint8_t, SIZE> bytes{};  // zero: no card seen

    // NOR: number of flash banks (1 or 2).
    std::uint8_t bankCount() const { return bytes[0]; }
    std::uint32_t cardSize() const { return u32(1); }
    // Bank 0 or 1; any other bank has size 0.
    std::uint32_t bankSize(unsigned bank) const { return bank < 2 ? u32(5 + 4 * bank) : 0; }
    std::uint16_t chipId(unsigned bank) const { return bank < 2 ? u16(13 + 2 * bank) : 0; }
    // NOR only.
    std::uint16_t extendedId(unsigned bank) const { return bank < 2 ? u16(17 + 2 * bank) : 0; }
    // NAND only: bytes 17-20 and 21-24.
    std::uint32_t pageSize() const { return u32(17); }
    std::uint32_t blockSize() const { return u32(21); }

    // The u32 sum of the 26 record bytes, as the reply's check carries it.
    std::uint32_t byteSum() const;
    // Takes bytes 0-25 of a reply (or of any 26-byte buffer).
    static TamrinCardRecord fromBytes(const std::uint8_t* record);
    void clear() { bytes.fill(0); }

    bool operator==(const TamrinCardRecord& other) const { return bytes == other.bytes; }

private:
    std::uint32_t u32(unsigned at) const;
    std::uint16_t u16(unsigned at) const;
};

}  // namespace KordoPlugin
