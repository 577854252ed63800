// The chart-file checksum and comparison rules, and the chart-file test, as tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Common/KordoPluginException.h"
#include "Common/KorbChecksummer.h"
#include "Common/KorbVerifier.h"
#include "Common/Verifier.h"

using KordoPlugin::KorbChecksummer;
using KordoPlugin::KorbVerifier;
using KordoPlugin::Verifier;
using Bytes = std::vector<unsigned char>;

namespace {

// 20 bytes: L = 16, expected 0x260 = 608; bytes 16..19 lie beyond L.
const Bytes EXAMPLE = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x60, 0x02, 0x00, 0x00,
                       0x10, 0x00, 0x00, 0x00, 0xFF, 0x01, 0xAA, 0xBB, 0xCC, 0xDD};

// Blocks follow each other without gaps: offset grows by every size, so {14, 6} makes calls at
// offsets 0 and 14. The sizes must not add up to more than the file holds, because nothing here
// checks the bound.
void feed(KorbChecksummer& c, const Bytes& file, std::vector<std::uint32_t> blockSizes) {
    std::uint32_t offset = 0;
    for (std::uint32_t size : blockSizes) {
        c.updateChecksum(file.data() + offset, size, offset);
        offset += size;
    }
}

std::string descriptionOf(const KordoPlugin::Exception& e) { return e.getDescription(); }

}  // namespace

// The stored checksum sits in bytes 6..9 and L in bytes 10..13, both low byte first. The sum
// covers the first L bytes without 6..9: 336 for bytes 0..5, 16 for bytes 10..13 and 256 for bytes
// 14 and 15, which makes 608. The 14+6 split leaves the last two summed bytes to the second block;
// with 15+1+4 the third block lies wholly beyond L.
TEST(KorbChecksummer, ExampleFileInOneOrTwoBlocks) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> blocks;
        std::size_t changedPosition;  // EXAMPLE.size(): nothing changed
        unsigned char newValue;
        bool good;
    } cases[] = {
        {"one block", {20}, 20, 0, true},
        {"split 14+6", {14, 6}, 20, 0, true},
        {"split 15+1+4", {15, 1, 4}, 20, 0, true},
        {"byte beyond L changed", {20}, 17, 0x00, true},
        {"summed byte changed", {14, 6}, 3, 0x41, false},
        {"stored checksum changed", {20}, 7, 0x03, false},
        {"summed byte in second block changed", {14, 6}, 15, 0x02, false},
    };
    for (const Case& c : cases) {
        Bytes file = EXAMPLE;
        // Position 20 is one past the last byte, so those rows leave the file as it is.
        if (c.changedPosition < file.size()) file[c.changedPosition] = c.newValue;
        KorbChecksummer sum;
        feed(sum, file, c.blocks);
        EXPECT_EQ(sum.matches(), c.good) << c.name;
        // No row touches bytes 10..13, so L stays 16 even where the checksum fails.
        EXPECT_EQ(sum.length(), 16u) << c.name;
        // In these rows neither a summed byte nor the stored checksum changes. In the others one
        // side moves: 0x41 at position 3 makes the sum 609, and 0x03 at position 7 makes the
        // expected value 0x360 = 864.
        if (c.changedPosition == 20 || c.changedPosition == 17) {
            EXPECT_EQ(sum.sum(), 608u) << c.name;
            EXPECT_EQ(sum.expected(), 608u) << c.name;
        }
    }
}

// L ends at byte 13, so 14 bytes are the least a first block can have; with 13 the top byte of L
// would be absent.
TEST(KorbChecksummer, FirstBlockMustHoldTheHeaderFields) {
    KorbChecksummer shortHeader;
    try {
        shortHeader.updateChecksum(EXAMPLE.data(), 13, 0);
        FAIL() << "a 13-byte first block was accepted";
    } catch (const KordoPlugin::Exceptions::ChecksumException& e) {
        // rfind with start 0 finds the text at the very beginning or not at all, so this is a
        // prefix test and the rest of the description may vary.
        EXPECT_EQ(descriptionOf(e).rfind("Unable to extract checksum parameters\n", 0), 0u);
    }
    KorbChecksummer exact;
    exact.updateChecksum(EXAMPLE.data(), 14, 0);
    EXPECT_EQ(exact.sum(), 352u);  // bytes 0-5 and 10-13
    EXPECT_EQ(exact.expected(), 608u);

    // A short block later in the file is fine.
    exact.updateChecksum(EXAMPLE.data() + 14, 2, 14);
    EXPECT_TRUE(exact.matches());
}

// An empty block is accepted and leaves the initial values in place: sum 0 against expected
// 0xFFFFFFFF, which cannot be equal. Null data with a size of 20 is refused instead.
TEST(KorbChecksummer, EmptyBlocksAndNullData) {
    KorbChecksummer c;
    c.updateChecksum(EXAMPLE.data(), 0, 0);
    EXPECT_EQ(c.expected(), 0xFFFFFFFFu);
    EXPECT_EQ(c.sum(), 0u);
    EXPECT_EQ(c.length(), 0u);
    EXPECT_FALSE(c.matches());  // an empty file never matches
    try {
        c.updateChecksum(nullptr, 20, 0);
        FAIL() << "null data was accepted";
    } catch (const KordoPlugin::Exceptions::WrongArgument& e) {
        EXPECT_EQ(descriptionOf(e).rfind("Null argument!\n", 0), 0u);
    }
}

TEST(KorbChecksummer, ZeroLengthSumsNothing) {
    Bytes file(40, 0x77);
    // Clearing 6..13 zeroes the stored checksum and L together. The 0x77 bytes at 0..5 then stay
    // out of the sum too, since they lie beyond an L of 0.
    for (int i = 6; i < 14; ++i) file[i] = 0;  // expected 0, L 0
    KorbChecksummer good;
    good.updateChecksum(file.data(), 40, 0);
    EXPECT_EQ(good.sum(), 0u);
    EXPECT_TRUE(good.matches());

    // The stored checksum becomes 1 while the sum stays 0.
    file[6] = 1;
    KorbChecksummer bad;
    bad.updateChecksum(file.data(), 40, 0);
    EXPECT_FALSE(bad.matches());
}

// Apart from bytes 6..13 the file is 0xFF: 17,825,784 * 255 = 4,545,574,920, plus 0x10 and 0x01
// from the length field gives 4,545,574,937. Less 2^32 that is 250,607,641, or 0x0EEFF819.
TEST(KorbChecksummer, SumWrapsAt32Bits) {
    // The first 16 MiB add up to 4,278,188,057, still below 2^32, so the wrap happens in the
    // second block and the running sum has to carry over between calls.
    const std::uint32_t first = 16u << 20, second = 1u << 20;
    Bytes file(first + second, 0xFF);
    const unsigned char header[] = {0x19, 0xF8, 0xEF, 0x0E, 0x00, 0x00, 0x10, 0x01};
    std::copy(header, header + 8, file.begin() + 6);  // expected 0x0EEFF819, L 17,825,792
    KorbChecksummer c;
    c.updateChecksum(file.data(), first, 0);
    c.updateChecksum(file.data() + first, second, first);
    EXPECT_EQ(c.sum(), 250607641u);
    EXPECT_TRUE(c.matches());
}

TEST(KorbChecksummer, LongBlocksMatchAPlainSum) {
    // Sizes on both sides of the word-wise summing rounds, fed in uneven blocks.
    Bytes file(70001);
    std::uint32_t x = 99;
    // Unsigned arithmetic wraps by definition, so the bytes are the same on every run; the top
    // eight bits of x are used.
    for (auto& b : file) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
    // The first two blocks end at 1038, so 1037 and 1038 stop just before and exactly at a block's
    // end. 14 covers the header fields alone, 8205 ends inside the third block and 70001 is the
    // whole file.
    for (std::uint32_t length : {14u, 1037u, 1038u, 8205u, 70001u}) {
        // The length bytes are themselves summed, so they must be written before the plain sum is
        // taken. The stored checksum is not adjusted, which is why sum() is compared and not
        // matches().
        for (int i = 0; i < 4; ++i) file[10 + i] = static_cast<unsigned char>(length >> (8 * i));
        std::uint32_t plain = 0;
        for (std::uint32_t p = 0; p < length; ++p) {
            if (p < 6 || p > 9) plain += file[p];
        }
        KorbChecksummer c;
        feed(c, file, {1031, 7, 20000, 48963});
        EXPECT_EQ(c.sum(), plain) << length;
    }
}

// KorbVerifier tolerates differences in one field of the file, while Verifier tolerates none. The
// field is 108..116, both ends included, or 116..124 when byte 60 is 4. Where the block is too
// short to hold byte 60, or does not start at offset 0, position 8 is still tolerated and 9 is
// not. The last row shows that the field is not looked for at the same index of a later block.
TEST(Verifiers, ComparisonTable) {
    struct Case {
        const char* name;
        std::uint32_t size;
        std::uint32_t offset;
        unsigned char byte60;
        std::vector<std::uint32_t> differing;  // positions in the file
        bool korb;
        bool plain;
    } cases[] = {
        {"equal", 200, 0, 0, {}, true, true},
        {"field 108..116 start", 200, 0, 0, {108}, true, false},
        {"field 108..116 end", 200, 0, 0, {116}, true, false},
        {"whole field 108..116", 200, 0, 0, {108, 110, 112, 114, 116}, true, false},
        {"just before the field", 200, 0, 0, {107}, false, false},
        {"just after the field", 200, 0, 0, {117}, false, false},
        {"byte60=4, old field", 200, 0, 4, {110}, false, false},
        {"byte60=4, field 116..124 start", 200, 0, 4, {116}, true, false},
        {"byte60=4, field 116..124 end", 200, 0, 4, {124}, true, false},
        {"byte60=4, after field", 200, 0, 4, {125}, false, false},
        {"short first block, position 8", 60, 0, 0, {8}, true, false},
        {"short first block, position 9", 60, 0, 0, {9}, false, false},
        {"offset 4, position 8", 100, 4, 0, {8}, true, false},
        {"offset 4, position 9", 100, 4, 0, {9}, false, false},
        {"second block", 200, 16u << 20, 0, {(16u << 20) + 110}, false, false},
    };
    for (const Case& c : cases) {
        Bytes a(c.size, 0x5A);
        // The size check keeps the 60-byte row from writing one past its end, and the offset check
        // is there because index 60 is file position 60 only in a block that starts at 0.
        if (c.offset == 0 && c.size > 60) a[60] = c.byte60;
        // Copied after byte 60 is set, so both sides agree on it and differ just at the listed
        // positions.
        Bytes b = a;
        // Positions count from the start of the file, hence the subtraction. Flipping all bits
        // guarantees a difference, whatever the byte was.
        for (std::uint32_t p : c.differing) b[p - c.offset] ^= 0xFF;
        KorbVerifier korb;
        Verifier plain;
        // Calling through the base reference needs verify to be virtual; otherwise the rows with
        // korb true and plain false would fail.
        Verifier& viaBase = korb;
        EXPECT_EQ(viaBase.verify(a.data(), b.data(), c.size, c.offset), c.korb) << c.name;
        EXPECT_EQ(plain.verify(a.data(), b.data(), c.size, c.offset), c.plain) << c.name;
    }
}

TEST(Verifiers, RefuseNullBlocksAndEmptySize) {
    Bytes a(10, 1);
    KorbVerifier korb;
    Verifier plain;
    // The cast gives both list elements the same type; without it the list's element type could
    // not be deduced.
    for (Verifier* v : {static_cast<Verifier*>(&korb), &plain}) {
        EXPECT_THROW(v->verify(nullptr, a.data(), 10, 0), KordoPlugin::Exceptions::WrongArgument);
        EXPECT_THROW(v->verify(a.data(), nullptr, 10, 0), KordoPlugin::Exceptions::WrongArgument);
        try {
            // Size 0 is refused even with valid pointers, and with the same message as a null
            // block.
            v->verify(a.data(), a.data(), 0, 0);
            FAIL() << "size 0 was accepted";
        } catch (const KordoPlugin::Exceptions::WrongArgument& e) {
            EXPECT_EQ(descriptionOf(e).rfind("Null argument!\n", 0), 0u);
        }
    }
}

// A file counts as a chart when the header was read whole, 125 bytes and not 124, and L lies
// between 14 and the file size. The 0x33 filler also fills the stored checksum, so the accepted
// rows show that the checksum plays no part in the answer.
TEST(KorbChartFile, DecidedFromTheHeader) {
    auto header = [](std::uint32_t length) {
        Bytes h(KordoPlugin::KORB_HEADER_SIZE, 0x33);
        // Low byte first: 4097 = 0x1001 is stored as 01 10 00 00.
        h[10] = length & 0xFF;
        h[11] = (length >> 8) & 0xFF;
        h[12] = (length >> 16) & 0xFF;
        h[13] = length >> 24;
        return h;
    };
    struct Case {
        const char* name;
        std::uint32_t length;
        std::size_t headerBytes;
        std::uint64_t fileSize;
        bool chart;
    } cases[] = {
        {"L equals file size", 4096, 125, 4096, true},
        {"L below file size", 200, 125, 4096, true},
        {"smallest L", 14, 125, 125, true},
        {"L past the end", 4097, 125, 4096, false},
        {"L below the header fields", 13, 125, 4096, false},
        {"L zero", 0, 125, 4096, false},
        {"file shorter than the header", 100, 100, 100, false},
        {"header not read whole", 200, 124, 4096, false},
    };
    for (const Case& c : cases) {
        Bytes h = header(c.length);
        EXPECT_EQ(KordoPlugin::isKorbChartFile(h.data(), c.headerBytes, c.fileSize), c.chart)
            << c.name;
    }
    // The exempt fields and byte 60 do not change the answer.
    Bytes h = header(4096);
    Bytes other = h;
    for (int i = 108; i <= 124; ++i) other[i] = 0;
    other[60] = 4;
    EXPECT_TRUE(KordoPlugin::isKorbChartFile(other.data(), other.size(), 4096));
    // Null gives a plain false here, not the exception the verifiers throw.
    EXPECT_FALSE(KordoPlugin::isKorbChartFile(nullptr, 125, 4096));
}
