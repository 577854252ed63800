// Chart files as they come from a card or a download: the recognition test, the checksum
// over the file fed in blocks, and the verify rule comparing it with a changed copy.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "Common/KorbChecksummer.h"
#include "Common/KorbVerifier.h"
#include "Common/KordoPluginException.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the block size the file is read in, as the handlers' buffers do.
    const uint32_t block = 1u + data[0] * 7u;
    const uint8_t* file = data + 1;
    const uint32_t fileSize = static_cast<uint32_t>(size - 1);

    (void)KordoPlugin::isKorbChartFile(file, std::min<size_t>(fileSize, KordoPlugin::KORB_HEADER_SIZE),
                                       fileSize);

    KordoPlugin::KorbChecksummer checksummer;
    try {
        for (uint32_t offset = 0; offset < fileSize; offset += block)
            checksummer.updateChecksum(file + offset, std::min(block, fileSize - offset), offset);
        (void)checksummer.matches();
    } catch (const KordoPlugin::Exception&) {
        // A header too short to hold the checksum fields: an error, never a crash.
    }

    std::vector<unsigned char> copy(file, file + fileSize);
    if (!copy.empty()) copy[copy.size() / 2] ^= 0x5A;
    KordoPlugin::KorbVerifier verifier;
    for (uint32_t offset = 0; offset < fileSize; offset += block) {
        const uint32_t length = std::min(block, fileSize - offset);
        (void)verifier.verify(file + offset, copy.data() + offset, length, offset);
    }
    return 0;
}
