#include "Handlers/CardReaderChecksumCardHandler.h"

#include <algorithm>
#include <memory>

#include "Common/KorbChecksummer.h"
#include "Common/KordoPluginCardReaderDevice.h"
#include "Common/KordoPluginFileUtils.h"
#include "Common/KordoPluginStandardFileStream.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"

namespace KordoPlugin {

namespace {
const char* const STATUS_INIT = "checking";
const char* const STATUS_PROGRESS = "checksumming";
// Positions the checksummer can take: the checksummed length is a 32-bit number, so no
// byte at or past 4 GiB is ever part of a sum.
constexpr std::uint64_t CHECKSUM_RANGE = std::uint64_t(1) << 32;
// The header's fields end at byte 14: a shorter checksummed length covers no header.
constexpr std::uint64_t CHECKSUMMED_MIN = 14;
}  // namespace

void CardReaderChecksumCardHandler::runBody() {
    // Every file is read from this card: a folder or link put in its root's place meanwhile
    // is never read from.
    if (!holdCard()) {
        fail(kordoErrorCode(), kordoErrorText());
        return;
    }
    char* chunk = cardChunk();
    const std::uint64_t total = totalSize([this](const Drovane::Files2Checksum::File& file) {
        return fileSizeOf(card(), cardPath(cardRoot(), file.getPath()));
    });
    post(new Drovane::Responses::ChecksumCardInit(eventId(), operationId(), total, STATUS_INIT));
    std::uint64_t bytesRead = 0;
    for (const auto& file : files_.getFiles()) {
        const std::string path = cardPath(cardRoot(), file.getPath());
        StandardFileStream stream(card(), path);
        // Summed is what the card holds, not what this computer still has cached of it.
        stream.readFromMedium();
        KorbChecksummer checksummer;
        const std::uint64_t end = stream.size();
        for (std::uint64_t position = 0; position < end;) {
            const std::uint32_t length = blockLength(position, end);
            for (std::uint32_t done = 0; done < length;) {
                const std::uint32_t n = std::min(CHUNK, length - done);
                stream.readFully(chunk, n);
                if (position + done < CHECKSUM_RANGE) {
                    checksummer.updateChecksum(reinterpret_cast<const unsigned char*>(chunk), n,
                                               static_cast<std::uint32_t>(position + done));
                }
                done += n;
            }
            bytesRead += length;
            if (abortWhenStopped("_run", "Received stop signal", "Checksum aborted")) return;
            post(new Drovane::Responses::ChecksumCardProgress(eventId(), operationId(), bytesRead,
                                                              path, STATUS_PROGRESS));
            position += length;
        }
        // The sum covers the header's checksummed length: a file that ends before it (cut
        // short) or a length that cannot hold the header's own fields (a blank file) is no
        // good chart, whatever the partial sum.
        const std::uint64_t length = checksummer.length();
        if (end > 0 && (length < CHECKSUMMED_MIN || length > end)) {
            log(6, "_run", "File " + path + " has wrong checksum. Its checksummed length " +
                               std::to_string(length) + " does not fit its size " +
                               std::to_string(end));
            fail("checksum_mismatch", "Checksum mismatch");
            return;
        }
        if (!checksummer.matches()) {
            log(6, "_run", "File " + path + " has wrong checksum. Computed " +
                               std::to_string(checksummer.sum()) + ", expected " +
                               std::to_string(checksummer.expected()));
            fail("checksum_mismatch", "Checksum mismatch");
            return;
        }
    }
}

std::unique_ptr<CommandHandler> makeCardReaderChecksumCardHandler(Device* device) {
    return std::make_unique<CardReaderChecksumCardHandler>(device);
}

}  // namespace KordoPlugin
