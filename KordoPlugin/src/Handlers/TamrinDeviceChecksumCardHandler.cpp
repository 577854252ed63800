/*
 * Recomputes the checksum of the charts on a card and compares it with the one each chart's header
 * carries. The body initializes the card and, by its kind, either reads the single image of a
 * flash cartridge or goes through the listed files of a media card. Both paths feed a
 * KorbChecksummer in rising positions, header first, because the checksummed length is known only
 * from the header. They post an Init response with the total, then a Progress response after each
 * further piece. A mismatch is reported through fail, and a stop ends the run before the sum is
 * judged.
 */
#include "Handlers/TamrinDeviceChecksumCardHandler.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Common/KorbChecksummer.h"
#include "Common/PageBuffer.h"
#include "Common/TamrinDevice.h"
#include "Common/TamrinDeviceFileStream.h"
#include "Common/TamrinDeviceLib.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"

namespace KordoPlugin {

namespace {
const std::string STATUS_INIT = "checking";
const std::string STATUS_PROGRESS = "checksumming";
// The header's fields end at byte 14: a shorter checksummed length covers no header.
constexpr std::uint32_t CHECKSUMMED_MIN = 14;
}  // namespace

const TamrinDeviceOperationHandler::ErrorClause* TamrinDeviceChecksumCardHandler::deviceClause()
    const {
    static const ErrorClause clause{"device_error", "Device error",
                                    "Caught TamrinDeviceException, msg = "};
    return &clause;
}

TamrinDeviceOperationHandler::ErrorClause TamrinDeviceChecksumCardHandler::kordoClause() const {
    return {"checksum_card_error", "Error while computing checksum", "Caught Kordo exception: "};
}

void TamrinDeviceChecksumCardHandler::runBody() {
    mediaFlag_ = initializeCard(files_.getSlot(), true, "initializeCard");
    if (mediaFlag_) {
        computeMediaCardChecksum();
    } else {
        computeFlashCardChecksum();
    }
}

void TamrinDeviceChecksumCardHandler::computeFlashCardChecksum() {
    static const char* const FUNCTION = "computeFlashCardChecksum";
    TamrinDeviceLib& layer = lib();
    std::uint32_t blockSize = CHUNK_SIZE;
    if (isNand()) {
        // Smaller NAND blocks are read one by one, each at its own mapped place.
        const std::uint32_t cardBlock = layer.getCardRecord(layer.getCurrentSlot()).blockSize();
        // A recorded block size of 0 is ignored, since a step of 0 would never advance the loop
        // below.
        if (cardBlock != 0 && cardBlock < blockSize) blockSize = cardBlock;
    }
    PageBuffer buffer(blockSize);
    readFlash(0, buffer.data(), blockSize, FUNCTION);
    KorbChecksummer checksummer;
    // The first block has to go in before length() is asked, as the header that holds the length
    // lies at its start.
    checksummer.updateChecksum(buffer.data(), blockSize, 0);

    // A blank header's length (0xFFFFFFFF) reaches only as far as the card addresses do.
    const std::uint32_t total = std::min(checksummer.length(), usableCapacity());
    post(new Drovane::Responses::ChecksumCardInit(eventId(), operationId(), total, STATUS_INIT));

    const std::string& slotName = files_.getSlot();
    // With blocks of 16384 bytes and a total of 40000, this reads 16384 bytes at 16384 and the
    // last 7232 at 32768. A total no larger than the first block skips the loop, and that block
    // alone decides. The progress position is the start of the piece just added, not its end.
    for (std::uint32_t position = blockSize; position < total;) {
        const std::uint32_t length = std::min(blockSize, total - position);
        readFlash(position, buffer.data(), length, FUNCTION);
        checksummer.updateChecksum(buffer.data(), length, position);
        // Leaves before matches() is asked, because a partial sum would look like a damaged chart.
        if (abortWhenStopped(FUNCTION, "Received stop signal", "Checksum aborted")) return;
        post(new Drovane::Responses::ChecksumCardProgress(eventId(), operationId(), position,
                                                          slotName, STATUS_PROGRESS));
        position += length;
    }
    if (!checksummer.matches()) {
        log(6, FUNCTION,
            slotName + " has wrong checksum. Computed " + std::to_string(checksummer.sum()) +
                ", expected " + std::to_string(checksummer.expected()));
        fail("fail", "Checksum mismatch");
    }
}

std::uint64_t TamrinDeviceChecksumCardHandler::getFileSize(const std::string& cardPath) const {
    return mediaFileSize(cardPath, "getFileSize", "getFileSize");
}

std::uint64_t TamrinDeviceChecksumCardHandler::getTotalSize() const {
    // The request's paths are turned into card paths first; the sum covers whole files, as the
    // media path reads each one to its end.
    return totalSize([this](const Drovane::Files2Checksum::File& file) {
        return getFileSize(cardPathOf(file.getPath(), "getTotalSize"));
    });
}

void TamrinDeviceChecksumCardHandler::computeMediaCardChecksum() {
    static const char* const FUNCTION = "computeMediaCardChecksum";
    // The sizes of all the files are gathered before the first chart is read, so that the total is
    // known when progress starts.
    post(new Drovane::Responses::ChecksumCardInit(eventId(), operationId(), getTotalSize(),
                                                  STATUS_INIT));
    PageBuffer buffer(CHUNK_SIZE);
    // Runs on across the files, so progress does not drop back when the next file begins.
    std::uint64_t checksummed = 0;
    for (const auto& file : files_.getFiles()) {
        const std::string cardPath = cardPathOf(file.getPath(), FUNCTION);
        TamrinDeviceFileStream card(&lib(), cardPath, FileStream::READ, 0);
        std::vector<unsigned char> header;
        readMediaChartFileHeader(cardPath, header);
        KorbChecksummer checksummer;
        const std::uint32_t headerLength = static_cast<std::uint32_t>(header.size());
        checksummer.updateChecksum(header.data(), headerLength, 0);

        const std::uint32_t end = static_cast<std::uint32_t>(card.size());
        // The header is already in the sum. Moving the stream past it keeps the file offset equal
        // to position, which the checksummer needs to place each piece.
        card.seek(headerLength);
        for (std::uint32_t position = headerLength; position < end;) {
            const std::uint32_t length = std::min(CHUNK_SIZE, end - position);
            card.read(reinterpret_cast<char*>(buffer.data()), length);
            checksummer.updateChecksum(buffer.data(), length, position);
            if (abortWhenStopped(FUNCTION, "Received stop signal", "Checksum aborted")) return;
            checksummed += length;
            post(new Drovane::Responses::ChecksumCardProgress(eventId(), operationId(), checksummed,
                                                              cardPath, STATUS_PROGRESS));
            position += length;
        }
        // A file that ends before its checksummed length (cut short) or a length that
        // cannot hold the header's own fields (a blank file) is no good chart, whatever
        // the partial sum.
        const std::uint32_t covered = checksummer.length();
        // For a file of 4000 bytes, a checksummed length of 10 or of 5000 fails here, while 14 to
        // 4000 goes on to the comparison of sums. An empty file skips this test and is left to
        // matches().
        if (end > 0 && (covered < CHECKSUMMED_MIN || covered > end)) {
            log(6, FUNCTION,
                "File " + cardPath + " has wrong checksum. Its checksummed length " +
                    std::to_string(covered) + " does not fit its size " + std::to_string(end));
            fail("fail", "Checksum mismatch");
            return;
        }
        // The first chart that fails ends the run, so later files in the list are not checked.
        if (!checksummer.matches()) {
            log(6, FUNCTION,
                "File " + cardPath + " has wrong checksum. Computed " +
                    std::to_string(checksummer.sum()) + ", expected " +
                    std::to_string(checksummer.expected()));
            fail("fail", "Checksum mismatch");
            return;
        }
    }
}

std::unique_ptr<CommandHandler> makeTamrinDeviceChecksumCardHandler(Device* device) {
    return std::make_unique<TamrinDeviceChecksumCardHandler>(device);
}

}  // namespace KordoPlugin
