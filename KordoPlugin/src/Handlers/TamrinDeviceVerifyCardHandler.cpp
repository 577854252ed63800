/*
 * Compares a card with its source files on the host and reports the first difference as the final
 * error. runBody resolves the source paths, sets up the slot and branches to a flash or an SD-card
 * comparison. Both work in chunks of CHUNK_SIZE: read source and card, look for a stop, compare,
 * post progress. A Verifier or KorbVerifier decides whether two chunks match, and is always given
 * the position of the chunk so that its rule can depend on the place in the file.
 */
#include "Handlers/TamrinDeviceVerifyCardHandler.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Common/KorbVerifier.h"
#include "Common/KordoPluginFileUtils.h"
#include "Common/KordoPluginStandardFileStream.h"
#include "Common/PageBuffer.h"
#include "Common/TamrinDevice.h"
#include "Common/TamrinDeviceFileStream.h"
#include "Common/TamrinDeviceLib.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"

namespace KordoPlugin {

namespace {
const std::string STATUS_INIT = "checking";
const std::string STATUS_PROGRESS = "verifying";
}  // namespace

TamrinDeviceOperationHandler::ErrorClause TamrinDeviceVerifyCardHandler::kordoClause() const {
    return {"verify_card_error", "Error while verifying", "Caught Kordo exception: "};
}

void TamrinDeviceVerifyCardHandler::runBody() {
    // Comes before the card set-up, so missing source files end the operation without a command to
    // the programmer.
    if (!loadFullFilePaths(files_, SourceSearch{1, 3, false})) {
        fail("file_not_found", "Files not found, verify not started");
        return;
    }
    // The bad-block table is requested because readFlash maps card addresses through it on a NAND
    // cartridge.
    mediaFlag_ = initializeCard(files_.getSlot(), true, "initializeCard");
    if (mediaFlag_) {
        verifyMediaCard();
    } else {
        verifyFlashCard();
    }
}

// Compares the first file of the request with the flash from card address 0. An empty source makes
// the loop end at once, without reading the card.
void TamrinDeviceVerifyCardHandler::verifyFlashCard() {
    static const char* const FUNCTION = "verifyFlashCard";
    const std::string& sourcePath = files_[0].getSourcePath();
    StandardFileStream source(HOST_ROOT, sourcePath);
    const std::uint32_t size = static_cast<std::uint32_t>(source.size());
    KorbVerifier verifier;

    post(new Drovane::Responses::VerifyCardInit(eventId(), operationId(), size, STATUS_INIT));
    PageBuffer sourceBuffer(CHUNK_SIZE);
    PageBuffer cardBuffer(CHUNK_SIZE);
    for (std::uint32_t offset = 0; offset < size;) {
        const std::uint32_t length = std::min(CHUNK_SIZE, size - offset);
        source.readFully(reinterpret_cast<char*>(sourceBuffer.data()), length);
        // The same pieces and physical places as the write used.
        readFlash(offset, cardBuffer.data(), length, FUNCTION);
        // The stop is looked for before the comparison, so a cancelled run ends as aborted even
        // when the chunk just read differs.
        if (abortWhenStopped(FUNCTION, "Requested to cancel", "Verify aborted")) return;
        if (!verifier.verify(sourceBuffer.data(), cardBuffer.data(), length, offset)) {
            log(6, FUNCTION,
                "Verify mismatch between card and " + sourcePath + " at address " +
                    std::to_string(offset));
            fail("verify_mismatch", "Verify mismatch");
            return;
        }
        post(new Drovane::Responses::VerifyCardProgress(eventId(), operationId(), offset,
                                                        sourcePath, STATUS_PROGRESS));
        offset += length;
    }
}

void TamrinDeviceVerifyCardHandler::verifyMediaCard() {
    post(new Drovane::Responses::VerifyCardInit(eventId(), operationId(), totalSourceSize(),
                                                STATUS_INIT));
    // One pair of buffers serves all files, and compared runs on from file to file, so the posted
    // count does not start again with each file.
    PageBuffer sourceBuffer(CHUNK_SIZE);
    PageBuffer cardBuffer(CHUNK_SIZE);
    std::uint64_t compared = 0;
    for (const auto& file : files_.getFiles()) {
        // False means that the operation has already ended with a mismatch or a stop, so the
        // remaining files are skipped.
        if (!verifyMediaFile(file.getSourcePath(), file.getDestinationPath(), sourceBuffer,
                             cardBuffer, compared)) {
            return;
        }
    }
}

// Compares the header first, then the rest in chunks. A source of 40,000 bytes is compared as
// 1,024 header bytes, 32,768 bytes from position 1,024 and 6,208 bytes from position 33,792.
// Failed reads leave by exception and are answered by the guard.
bool TamrinDeviceVerifyCardHandler::verifyMediaFile(const std::string& sourcePath,
                                                    const std::string& target,
                                                    PageBuffer& sourceBuffer,
                                                    PageBuffer& cardBuffer,
                                                    std::uint64_t& compared) {
    static const char* const FUNCTION = "verifyMediaCard";
    StandardFileStream source(HOST_ROOT, sourcePath);
    const std::string cardPath = cardPathOf(target, FUNCTION);
    TamrinDeviceFileStream card(&lib(), cardPath, FileStream::READ, 0);
    const std::uint32_t end = static_cast<std::uint32_t>(source.size());

    std::vector<unsigned char> header;
    readMediaChartFileHeader(cardPath, header);
    // A source shorter than the chart header is compared as far as it goes.
    const std::uint32_t headerLength =
        std::min(static_cast<std::uint32_t>(header.size()), end);
    source.readFully(reinterpret_cast<char*>(sourceBuffer.data()), headerLength);

    // The chart-file rule only where both sides are chart files.
    const std::uint64_t cardSize = card.size();
    // The rule is chosen once from the headers and sizes and then used for the whole file, so
    // header and body are judged alike. If just one side is a chart file, the plain Verifier
    // compares them.
    std::unique_ptr<Verifier> rule;
    if (isKorbChartFile(sourceBuffer.data(), headerLength, end) &&
        isKorbChartFile(header.data(), header.size(), cardSize)) {
        rule = std::make_unique<KorbVerifier>();
    } else {
        rule = std::make_unique<Verifier>();
    }
    // An empty source has no header to compare and also skips the loop below, so it passes once
    // the card's header could be read.
    if (headerLength > 0 &&
        !rule->verify(sourceBuffer.data(), header.data(), headerLength, 0)) {
        log(6, FUNCTION, "Verify mismatch between headers of " + sourcePath + " and " + target);
        fail("verify_mismatch", "Headers verify mismatch");
        return false;
    }
    // A card file that ends before its source has lost its tail: a difference, found
    // before any read past its end.
    if (cardSize < end) {
        log(6, FUNCTION,
            "Verify mismatch between " + sourcePath + " and " + target + " at address " +
                std::to_string(cardSize));
        fail("verify_mismatch", "Verify mismatch");
        return false;
    }
    // The card's header came from a separate programmer command, so this stream has not moved yet,
    // while the source stream already stands behind its header. Without the seek the two sides
    // would be compared out of step.
    card.seek(card.tell() + headerLength);

    for (std::uint32_t position = headerLength; position < end;) {
        const std::uint32_t length = std::min(CHUNK_SIZE, end - position);
        source.readFully(reinterpret_cast<char*>(sourceBuffer.data()), length);
        card.read(reinterpret_cast<char*>(cardBuffer.data()), length);
        if (abortWhenStopped(FUNCTION, "Requested to cancel", "Verify aborted")) return false;
        if (!rule->verify(sourceBuffer.data(), cardBuffer.data(), length, position)) {
            log(6, FUNCTION,
                "Verify mismatch between " + sourcePath + " and " + target + " at address " +
                    std::to_string(position));
            fail("verify_mismatch", "Verify mismatch");
            return false;
        }
        compared += length;
        post(new Drovane::Responses::VerifyCardProgress(eventId(), operationId(), compared, target,
                                                        STATUS_PROGRESS));
        position += length;
    }
    return true;
}

std::unique_ptr<CommandHandler> makeTamrinDeviceVerifyCardHandler(Device* device) {
    return std::make_unique<TamrinDeviceVerifyCardHandler>(device);
}

}  // namespace KordoPlugin
