/*
 * Checks that files on the held card match their sources, stopping at the first file that does
 * not. runBody holds the card, finds the sources and passes each pair to verifyFile, which picks
 * the comparison rule from both headers and walks the file in blocks; sameBlock splits a block
 * into chunks that fit the two halves of the transfer buffer. A false answer from verifyFile means
 * that the end of the run is already settled, so its caller just returns.
 */
#include "Handlers/CardReaderVerifyCardHandler.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "Common/KorbVerifier.h"
#include "Common/KordoPluginCardReaderDevice.h"
#include "Common/KordoPluginFileUtils.h"
#include "Common/KordoPluginStandardFileStream.h"
#include "Common/Verifier.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"

namespace KordoPlugin {

namespace {

const char* const STATUS_INIT = "checking";
const char* const STATUS_PROGRESS = "verifying";

// Reads up to KORB_HEADER_SIZE bytes from the start; answers how many.
std::size_t readHeader(FileStream& stream, unsigned char* header) {
    std::uint64_t size = stream.size();
    // A file shorter than a header fills only part of the array; the rest stays uninitialised, so
    // callers must pass the returned count along with it.
    std::uint32_t length = size < KORB_HEADER_SIZE ? static_cast<std::uint32_t>(size)
                                                   : static_cast<std::uint32_t>(KORB_HEADER_SIZE);
    stream.seek(0);
    stream.readFully(reinterpret_cast<char*>(header), length);
    stream.seek(0);
    return length;
}

}  // namespace

bool areKorbChartFiles(FileStream& source, FileStream& card) {
    unsigned char sourceHeader[KORB_HEADER_SIZE];
    unsigned char cardHeader[KORB_HEADER_SIZE];
    std::size_t sourceBytes = readHeader(source, sourceHeader);
    std::size_t cardBytes = readHeader(card, cardHeader);
    // One chart file is not enough: a chart paired with some other file gets the byte-for-byte
    // rule.
    return isKorbChartFile(sourceHeader, sourceBytes, source.size()) &&
           isKorbChartFile(cardHeader, cardBytes, card.size());
}

void CardReaderVerifyCardHandler::take(const Drovane::Requests::VerifyCard& verify) {
    needsEject_ = verify.isNeedsEject();
}

void CardReaderVerifyCardHandler::runBody() {
    bytesCompared_ = 0;
    // Every file is read from this card: a folder or link put in its root's place is never
    // read from.
    if (!holdCard()) {
        fail(kordoErrorCode(), kordoErrorText());
        return;
    }
    std::uint64_t totalSize = 0;
    if (!loadFullFilePaths(files_, SOURCE_SEARCH, totalSize)) {
        fail("file_not_found", "Files not found, verify not started");
        return;
    }
    post(new Drovane::Responses::VerifyCardInit(eventId(), operationId(), totalSize,
                                                STATUS_INIT));
    for (const auto& file : files_.getFiles()) {
        if (!verifyFile(file)) return;
    }
    // Reached only when every file has passed; a mismatch or a cancel returns earlier and leaves
    // the card unejected.
    if (needsEject_ && !ejectCard()) {
        fail("eject_error", "Failed to eject card");
    }
}

bool CardReaderVerifyCardHandler::verifyFile(const Drovane::Files2Verify::File& file) {
    const std::string& sourcePath = file.getSourcePath();
    const std::string& cardFile = file.getDestinationPath();
    StandardFileStream source(HOST_ROOT, sourcePath);
    StandardFileStream onCard(card(), cardFile);
    // Compared is what the card holds, not what this computer still has cached of it.
    onCard.readFromMedium();

    // Made anew for each file, so nothing a rule might keep carries over to the next one.
    std::unique_ptr<Verifier> rule;
    if (areKorbChartFiles(source, onCard)) {
        rule = std::make_unique<KorbVerifier>();
    } else {
        rule = std::make_unique<Verifier>();
    }

    const std::uint64_t end = source.size();
    const std::uint64_t headerSize = file.getHeaderSize();
    if (headerSize >= end) return true;  // nothing after the header to compare

    // A card file that ends early can never match; reading on would compare stale bytes.
    const std::uint64_t cardSize = onCard.size();
    if (cardSize < end) {
        // The card file's size is the address of its first missing byte: with 100 bytes in the
        // source and 60 on the card, the log says 60.
        log(6, "_run", "Verify mismatch between " + sourcePath + " and " + cardFile +
                           " at address " + std::to_string(cardSize));
        fail("verify_mismatch", "Verify mismatch");
        return false;
    }

    source.seek(headerSize);
    onCard.seek(headerSize);
    // Blocks are counted from the end of the header, not from the start of the file: a 1 MiB
    // header in a 40 MiB source gives blocks at 1, 17 and 33 MiB, the last one 7 MiB long.
    for (std::uint64_t position = headerSize; position < end;) {
        const std::uint32_t length = blockLength(position, end);
        if (abortWhenStopped("_run", "Requested to cancel", "Verify aborted")) return false;
        if (!sameBlock(source, onCard, *rule, position, length)) {
            // The address logged is the start of the block, so the differing byte can lie anywhere
            // in the block that follows it.
            log(6, "_run", "Verify mismatch between " + sourcePath + " and " + cardFile +
                               " at address " + std::to_string(position));
            fail("verify_mismatch", "Verify mismatch");
            return false;
        }
        // Runs on across all files of the run; the header bytes that were skipped are not counted.
        bytesCompared_ += length;
        post(new Drovane::Responses::VerifyCardProgress(eventId(), operationId(), bytesCompared_,
                                                        cardFile, STATUS_PROGRESS));
        position += length;
    }
    return true;
}

bool CardReaderVerifyCardHandler::sameBlock(FileStream& source, FileStream& card,
                                            Verifier& rule, std::uint64_t position,
                                            std::uint32_t length) {
    const auto* first = reinterpret_cast<const unsigned char*>(sourceChunk());
    const auto* second = reinterpret_cast<const unsigned char*>(cardChunk());
    for (std::uint32_t done = 0; done < length;) {
        const std::uint32_t n = std::min(CHUNK, length - done);
        // There is no seek here: both streams must already stand at position + done, and reading
        // the same n from each keeps them in step.
        source.readFully(sourceChunk(), n);
        card.readFully(cardChunk(), n);
        const std::uint64_t at = position + done;
        // Positions past 4 GiB do not fit the rule's offset; there only bytes count.
        const bool same = at + n - 1 <= std::numeric_limits<std::uint32_t>::max()
                              ? rule.verify(first, second, n, static_cast<std::uint32_t>(at))
                              : rule.Verifier::verify(first, second, n, 0);
        if (!same) return false;
        done += n;
    }
    return true;
}

std::unique_ptr<CommandHandler> makeCardReaderVerifyCardHandler(Device* device) {
    return std::make_unique<CardReaderVerifyCardHandler>(device);
}

}  // namespace KordoPlugin
