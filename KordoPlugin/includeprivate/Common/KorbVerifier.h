// Comparison rule for Korb chart files, and the one test that tells which files are
// chart files (shared by the card reader and the programmer).
#pragma once
#include <cstddef>
#include <cstdint>

#include "Common/Verifier.h"

namespace KordoPlugin {

// Bytes of the header that isKorbChartFile needs: up to the end of the later of the two
// possible verify-exempt fields (116..124).
constexpr std::size_t KORB_HEADER_SIZE = 125;

// Whether a file is a Korb chart file, decided from its header alone:
//  - the file holds at least the whole header (KORB_HEADER_SIZE bytes), so both possible
//    exempt fields (108..116, 116..124) lie inside it, and
//  - the checksummed length L (bytes 10-13) covers at least the header fields the
//    checksum needs (14 bytes) and does not run past the end of the file.
// Byte 60 and the exempt fields play no part, so a card copy whose exempt field differs
// from its source is recognised exactly like the source. header holds the first
// headerBytes bytes of the file (at least KORB_HEADER_SIZE for a chart file); fileSize is
// the file's full size.
bool isKorbChartFile(const unsigned char* header, std::size_t headerBytes,
                     std::uint64_t fileSize);

// Like Verifier, but two blocks at offset 0 may differ in the 9-byte field that starts at
// 116 when header byte 60 of the first block is 4, else at 108. Blocks that do not carry
// a full header (offset not 0, or at most 60 bytes) ignore positions 0..8 instead.
class KorbVerifier : public Verifier {
public:
    bool verify(const unsigned char* first, const unsigned char* second, std::uint32_t size,
                std::uint32_t offset) override;
};

}  // namespace KordoPlugin
