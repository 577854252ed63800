/*
 * Copies the request's files from the computer to the card, posting an init message first and
 * progress after each chunk. runBody resolves the source paths, initializes the card and lets that
 * result choose between writeFlashCard and writeMediaCard. Both move the data through one page
 * buffer and look for a stop request after each chunk. Both also keep one step for the very end,
 * the first bytes of a flash image or the renames on an SD card, so a run that ends early never
 * reaches it.
 */
#include "Handlers/TamrinDeviceWriteCardHandler.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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
const std::string STATUS = "copying";
// Appended to the whole target path, extension included, so a target "A.000" is written as
// "A.000_TMP".
const char* const STAGING_SUFFIX = "_TMP";
const char* const ASIDE_SUFFIX = "_OLD";  // the earlier chart while the new one is renamed
}  // namespace

TamrinDeviceOperationHandler::ErrorClause TamrinDeviceWriteCardHandler::kordoClause() const {
    return {"write_card_error", "Error while writing card", "Caught Kordo exception: "};
}

// The paths are resolved before the card is initialized, so a missing source ends the run with the
// card not yet touched by this method.
void TamrinDeviceWriteCardHandler::runBody() {
    if (!loadFullFilePaths(files_, SourceSearch{3, 1, false})) {
        log(6, "_run", "Something went wrong while loading paths!");
        fail("file_not_found", "Files not found, write not started");
        return;
    }
    mediaFlag_ = initializeCard(files_.getSlot(), true, "initializeCard");
    if (mediaFlag_) {
        writeMediaCard();
    } else {
        writeFlashCard();
    }
}

// The callback's done is the offset into data, while physical is where that piece goes on the
// cartridge, so the two advance independently when blocks are remapped. The cast to 16 bits holds
// because the caller passes at most one 32 KiB chunk and a piece is no longer than that.
void TamrinDeviceWriteCardHandler::writeFlash(std::uint32_t cardAddress, const unsigned char* data,
                                              std::uint32_t length) {
    static const char* const FUNCTION = "writeFlashCard";
    TamrinDeviceLib& layer = lib();
    forEachFlashPiece(cardAddress, length, [&](std::uint32_t physical, std::uint32_t done,
                                               std::uint32_t piece) {
        const BIOSERR result =
            layer.KordoUSB2_WriteBlock(physical, data + done, static_cast<std::uint16_t>(piece));
        if (result != 0) {
            throwDeviceError(FUNCTION,
                             "zelPutBuf physical address" + std::to_string(physical) +
                                 " returned error " + std::to_string(result),
                             __LINE__);
        }
    });
}

void TamrinDeviceWriteCardHandler::writeFlashCard() {
    static const char* const FUNCTION = "writeFlashCard";
    TamrinDeviceLib& layer = lib();
    // Only the first file is an image; a cartridge holds one.
    const std::string& sourcePath = files_[0].getSourcePath();
    StandardFileStream source(HOST_ROOT, sourcePath);
    const std::uint64_t imageSize = source.size();

    // An image larger than the cartridge's usable space would run past its end (or wrap
    // round onto its start); it is refused before anything is erased.
    const std::uint64_t capacity = usableCapacity();
    if (imageSize > capacity) {
        throwDeviceError(FUNCTION,
                         "Image " + sourcePath + " of " + std::to_string(imageSize) +
                             " bytes does not fit the card's " + std::to_string(capacity) + " bytes",
                         __LINE__);
    }
    // The check above bounds imageSize by the capacity, so the narrowing keeps the value as long
    // as the capacity itself fits 32 bits.
    const std::uint32_t size = static_cast<std::uint32_t>(imageSize);

    PageBuffer buffer(CHUNK_SIZE);
    // Needs its own copy of the first bytes, because the page buffer is overwritten by the next
    // chunk.
    std::vector<unsigned char> heldBack;
    post(new Drovane::Responses::WriteCardInit(eventId(), operationId(), size, STATUS));

    // An image of 70000 bytes goes in chunks of 32768, 32768 and 4464 bytes. The first one writes
    // only 30720 bytes here, at card address 2048; the others are written whole. An empty image
    // skips the loop, so nothing is erased either.
    for (std::uint32_t offset = 0; offset < size;) {
        const std::uint32_t length = std::min(CHUNK_SIZE, size - offset);
        source.readFully(reinterpret_cast<char*>(buffer.data()), length);
        std::uint32_t start = 0;
        if (offset == 0) {
            const std::uint32_t first = physicalAddress(0);
            const BIOSERR result = layer.zelEraseSector(first);
            if (result != 0) {
                throwDeviceError(FUNCTION,
                                 "zelEraseSector first block returned error " +
                                     std::to_string(result),
                                 __LINE__);
            }
            // An image shorter than the held-back block is held back whole.
            start = std::min(HELD_BACK_SIZE, length);
            heldBack.assign(buffer.data(), buffer.data() + start);
        }
        // start is nonzero in the first chunk only. For an image of 2048 bytes or less nothing is
        // left to write here, and the block after the loop writes it all.
        if (length > start) writeFlash(offset + start, buffer.data() + start, length - start);
        // Returning here skips the held-back write below, even when the stop arrives during the
        // last chunk.
        if (abortWhenStopped(FUNCTION, "Requested to cancel", "Write aborted")) return;
        post(new Drovane::Responses::WriteCardProgress(eventId(), operationId(), offset,
                                                       sourcePath, STATUS));
        offset += length;
    }

    // Reached only after every other byte is written. heldBack holds at most 2048 bytes, so the
    // length fits 16 bits, and it goes out as one block at the translated address 0.
    if (!heldBack.empty()) {
        const std::uint32_t first = physicalAddress(0);
        const BIOSERR result = layer.KordoUSB2_WriteBlock(
            first, heldBack.data(), static_cast<std::uint16_t>(heldBack.size()));
        if (result != 0) {
            throwDeviceError(FUNCTION,
                             "zelPutBuf physical address 0 returned error " + std::to_string(result),
                             __LINE__);
        }
    }
}

void TamrinDeviceWriteCardHandler::writeMediaCard() {
    static const char* const FUNCTION = "writeMediaCard";
    PageBuffer buffer(CHUNK_SIZE);
    post(new Drovane::Responses::WriteCardInit(eventId(), operationId(), totalSourceSize(),
                                               STATUS));
    std::uint64_t written = 0;

    for (const auto& file : files_.getFiles()) {
        const std::string& target = file.getDestinationPath();
        StandardFileStream source(HOST_ROOT, file.getSourcePath());
        const std::uint64_t size = source.size();
        // The size is given when the file is opened. An empty source skips the copy loop but its
        // staging file is still opened, closed and later renamed.
        TamrinDeviceFileStream card(&lib(), target + STAGING_SUFFIX, FileStream::WRITE, size);
        for (std::uint64_t position = 0; position < size;) {
            const std::uint32_t length =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(CHUNK_SIZE, size - position));
            source.readFully(buffer.chars(), length);
            card.write(buffer.chars(), length);
            if (abortWhenStopped(FUNCTION, "Requested to cancel", "Write aborted")) return;
            // Counts across all files, to match the total in the init message: files of 40000 and
            // 10000 bytes report 32768, 40000 and 50000.
            written += length;
            post(new Drovane::Responses::WriteCardProgress(eventId(), operationId(), written,
                                                           target, STATUS));
            position += length;
        }
        // Closed here, not in the destructor: a file the programmer could not close is
        // not complete and must not be renamed.
        card.close();
        source.close();
    }

    // A separate pass, so that a copy that fails or is stopped has not changed any final name.
    for (const auto& file : files_.getFiles()) {
        const std::string& target = file.getDestinationPath();
        renameMediaFile(target + STAGING_SUFFIX, target);
    }
}

void TamrinDeviceWriteCardHandler::renameMediaFile(const std::string& staging,
                                                   const std::string& target) {
    static const char* const FUNCTION = "writeMediaCard";
    TamrinDeviceLib& layer = lib();
    BIOSERR result = layer.zelMediaRenameFile(staging, target);
    // The target is looked up only after a failed rename. If it does not exist, the failure has
    // another cause, and the first error code falls through to the throw at the end.
    if (result != 0 && mediaFileExists(target)) {
        // The programmer keeps an existing file of the final name. The earlier chart is
        // moved aside, not deleted, until the new one has its name, and put back when that
        // rename fails too: a failed write leaves the earlier content on the card.
        const std::string aside = target + ASIDE_SUFFIX;
        // result is reused from here on, so the final check reports the error of the last rename
        // that decided the outcome.
        result = layer.zelMediaRenameFile(target, aside);
        if (result == 0) {
            result = layer.zelMediaRenameFile(staging, target);
            if (result != 0) {
                // The return value is not stored, so result keeps the error of the failed rename
                // and the method still throws after the earlier chart is put back.
                layer.zelMediaRenameFile(aside, target);
            } else {
                // The new chart already has its final name at this point; a failed delete is still
                // reported as an error, naming the file left aside.
                const std::int32_t deleted = deleteMediaFile(aside);
                if (deleted != 0) {
                    throwDeviceError(FUNCTION,
                                     "zelMediaDeleteFile " + aside + " returned error " +
                                         std::to_string(deleted),
                                     __LINE__);
                }
            }
        }
    }
    if (result != 0) {
        throwDeviceError(FUNCTION,
                         "zelMediaRenameFile " + staging + " returned error " + std::to_string(result),
                         __LINE__);
    }
}

std::unique_ptr<CommandHandler> makeTamrinDeviceWriteCardHandler(Device* device) {
    return std::make_unique<TamrinDeviceWriteCardHandler>(device);
}

}  // namespace KordoPlugin
