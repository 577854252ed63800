/*
 * Erases a card: a flash cartridge sector by sector, a media card by deleting the listed files. A
 * NAND cartridge is formatted first: its blocks are checked, the bad ones go into a new table, and
 * the table is written and read back. Only then does the sector erase start, because it maps its
 * card addresses to physical ones. Each path posts an Init response with its total, then Progress
 * responses, and polls for a stop between steps. Failed commands go through throwDeviceError,
 * whereas a stop just returns.
 */
#include "Handlers/TamrinDeviceEraseCardHandler.h"

#include <algorithm>
#include <memory>
#include <string>

#include "Common/TamrinDevice.h"
#include "Common/TamrinDeviceLib.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"

namespace KordoPlugin {

namespace {
const std::string STATUS = "erasing";
// A bad block on the programmer's block check.
constexpr std::int32_t BAD_BLOCK = -6;
// The first data block is stored in one byte of the table page.
constexpr std::uint32_t LAST_FIRST_DATA_BLOCK = 255;

std::string resultText(std::int32_t result) { return std::to_string(result); }
}  // namespace

const TamrinDeviceOperationHandler::ErrorClause* TamrinDeviceEraseCardHandler::deviceClause()
    const {
    static const ErrorClause clause{"device_error", "Device error",
                                    "Caught Kordo device exception: "};
    return &clause;
}

TamrinDeviceOperationHandler::ErrorClause TamrinDeviceEraseCardHandler::kordoClause() const {
    return {"delete_error", "Unable to delete file", "Caught Kordo exception: "};
}

void TamrinDeviceEraseCardHandler::runBody() {
    // The erase never maps addresses before the format has written a fresh table.
    mediaFlag_ = initializeCard(files_.getSlot(), false, "initializeCard");
    if (mediaFlag_) {
        eraseMediaCard();
    } else {
        eraseFlashCard();
    }
}

void TamrinDeviceEraseCardHandler::eraseFlashCard() {
    static const char* const FUNCTION = "eraseFlashCard";
    TamrinDeviceLib& layer = lib();
    const std::uint16_t slot = layer.getCurrentSlot();
    const std::uint32_t cardSize = layer.getSlotSize();

    // formatNand returns false only after a stop; its failures throw. Other cartridges skip the
    // format.
    if (isNand() && !formatNand(cardSize)) return;

    post(new Drovane::Responses::EraseCardInit(eventId(), operationId(), cardSize, STATUS));
    // Asked only after the format, since on NAND the new table's bad blocks lower the capacity.
    const std::uint32_t usable = usableCapacity();
    std::uint32_t address = 0;
    for (;;) {
        const std::uint32_t physical = physicalAddress(address);
        std::uint32_t sectorStart = 0;
        // The size is asked anew for every address, so the loop does not rely on sectors of equal
        // size.
        const std::uint32_t sectorSize = layer.getCurrentVulmSectorSize(physical, sectorStart);
        // A size of 0 would leave the address where it is and erase the same sector for ever.
        if (sectorSize == 0) {
            throwDeviceError(FUNCTION,
                             "getCurrentVulmSectorSize physical address" +
                                 std::to_string(physical) + " returned 0 block size",
                             __LINE__);
        }
        // Slot 2 is erased through a command of its own.
        const BIOSERR result = slot == 2 ? layer.zelEraseSectorInternal(physical)
                                         : layer.zelEraseSector(physical);
        if (result != 0) {
            throwDeviceError(FUNCTION,
                             "zelEraseSector physical address" + std::to_string(physical) +
                                 " returned error " + resultText(result),
                             __LINE__);
        }
        // Polled after the sector's erase command has returned, so a stop takes effect between
        // sectors.
        if (abortWhenStopped(FUNCTION, "Received stop signal", "Erase aborted")) return;
        post(new Drovane::Responses::EraseCardProgress(eventId(), operationId(), physical,
                                                       files_.getSlot(), STATUS));
        // On NAND the card addresses end before the physical ones: the table block and
        // the bad blocks take their share, and the next address would map past the card.
        const std::uint64_t next = static_cast<std::uint64_t>(address) + sectorSize;
        // Both sums are formed in 64 bits, because a sector that ends at 4 GiB would wrap to 0 in
        // 32 bits and the loop would start over. On a card of 1048576 bytes with sectors of 65536,
        // the sector at physical address 983040 is the last.
        if (static_cast<std::uint64_t>(physical) + sectorSize >= cardSize || next >= usable) return;
        address = static_cast<std::uint32_t>(next);
    }
}

// Checks every block, builds the table in memory and hands it to the card only after the whole
// scan. Returns true once the table read back equals the one written, and false when a stop
// arrived during the scan.
bool TamrinDeviceEraseCardHandler::formatNand(std::uint32_t cardSize) {
    static const char* const FUNCTION = "eraseFlashCard";
    TamrinDeviceLib& layer = lib();
    layer.zelNandReadTable();  // only refreshes the layer's copy; the scan builds a new one

    log(5, FUNCTION, "Formatting Nand memory");
    // A NAND erase posts Init twice: here for the scan and again in eraseFlashCard for the erase
    // itself.
    post(new Drovane::Responses::EraseCardInit(eventId(), operationId(), cardSize, STATUS));

    const TamrinCardRecord record = layer.cardRecord(layer.getCurrentSlot());
    NandTable table;
    table.clear();
    const std::uint32_t blockSize = record.blockSize();
    // A cartridge's record is outside data: a block size of 0 or a card of fewer than two
    // blocks leaves nothing to format, and is refused before anything is written.
    if (blockSize == 0 || cardSize / blockSize < 2) {
        throwDeviceError(FUNCTION,
                         "Nand block size " + std::to_string(blockSize) + " does not fit card size " +
                             std::to_string(cardSize) + ", can't format the memory!",
                         __LINE__);
    }
    // The division drops a partial block at the end; 8388608 bytes in blocks of 16384 give 512
    // blocks.
    const std::uint32_t blockCount = cardSize / blockSize;

    // Block 0 has no substitute, so a bad block here ends the format, while bad blocks further on
    // are stepped over or listed.
    BIOSERR result = layer.zelNandBlockCheck(0, record);
    if (result != 0) {
        throwDeviceError(FUNCTION,
                         "First Nand block is bad, zelNandBlockCheck returned error " +
                             resultText(result) + ", can't format the memory!",
                         __LINE__);
    }
    // The first data block must fit the table's one byte and lie on the card.
    const std::uint32_t lastCandidate = std::min(LAST_FIRST_DATA_BLOCK, blockCount - 1);
    std::uint32_t first = 1;
    // Only a bad block moves the search on; a good block or another error ends it. With blocks 1
    // and 2 bad and 3 good, first becomes 3. If the last candidate is bad too, the loop leaves
    // with that result and the check below throws. There are at least two blocks, so the last
    // candidate is never below 1 and is always reached.
    for (;; ++first) {
        result = layer.zelNandBlockCheck(static_cast<std::uint16_t>(first), record);
        if (result != BAD_BLOCK || first == lastCandidate) break;
    }
    if (result != 0) {
        throwDeviceError(FUNCTION,
                         "Unable to find first valid data block, zelNandBlockCheck returned error " +
                             resultText(result) + ", can't format the memory!",
                         __LINE__);
    }
    table.firstDataBlock = first;

    std::uint16_t goodBlocks = 0;
    // Starts behind the first data block; bad blocks before it need no entry, because
    // firstDataBlock already steps over them.
    for (std::uint32_t block = first + 1; block < blockCount; ++block) {
        post(new Drovane::Responses::EraseCardProgress(
            eventId(), operationId(), static_cast<std::uint64_t>(block) * blockSize,
            files_.getSlot(), STATUS));
        result = layer.zelNandBlockCheck(static_cast<std::uint16_t>(block), record);
        if (result == 0) {
            ++goodBlocks;
        } else if (result == BAD_BLOCK) {
            // The page holds NandTable::LIST_ENTRIES entries; more bad blocks cannot be recorded.
            if (table.count >= NandTable::LIST_ENTRIES) {
                throwDeviceError(FUNCTION,
                                 "More than " + std::to_string(NandTable::LIST_ENTRIES) +
                                     " bad Nand blocks, can't format the memory!",
                                 __LINE__);
            }
            // Pairs the number of good blocks counted so far after the first data block with the
            // physical number of the bad one. With first data block 1, blocks 2, 3 and 5 good and
            // 4 and 6 bad, the entries are (2, 4) and (3, 6). Both lists therefore rise with the
            // scan order.
            table.logicalList[table.count] = goodBlocks;
            table.physicalList[table.count] = static_cast<std::uint16_t>(block);
            ++table.count;
        } else {
            throwDeviceError(FUNCTION,
                             "Nand bad blocks check failed, zelNandBlockCheck returned error " +
                                 resultText(result) + ", can't format the memory!",
                             __LINE__);
        }
        // Returns before zelNandFormat, so a stopped scan writes no new table.
        if (abortWhenStopped(FUNCTION, "Received stop signal", "Erase aborted")) return false;
    }

    table.marker = NandTable::MARKER;
    table.version = NandTable::VERSION;
    table.listAddress = NandTable::LIST_ADDRESS;
    table.blockSize = blockSize;
    table.cardSize = cardSize;
    table.blockCount = blockCount;
    // Comes after the fields above are set, as it is given the table as a whole.
    NandTable::buildHeader(table, static_cast<std::uint32_t>(layer.getInstance()));
    table.valid = 1;

    if ((result = layer.zelNandFormat(table)) != 0) {
        throwDeviceError(FUNCTION,
                         "zelNandFormat returned error " + resultText(result) +
                             ", can't format the memory!",
                         __LINE__);
    }
    // Refreshes the layer's copy from the card, so that the comparison below tests what was really
    // stored.
    if ((result = layer.zelNandReadTable()) != 0) {
        throwDeviceError(FUNCTION,
                         "Failed to read table after formatting, zelNandReadTable returned error " +
                             resultText(result),
                         __LINE__);
    }
    NandTable written = layer.getNandTable();
    // These two fields are taken over from the expected table, so they cannot cause a mismatch;
    // the comparison rests on the others.
    written.cardSize = table.cardSize;
    written.blockCount = table.blockCount;
    if (written != table) {
        throwDeviceError(FUNCTION, "Written table doesn't match the expected one!", __LINE__);
    }
    return true;
}

void TamrinDeviceEraseCardHandler::eraseMediaCard() {
    static const char* const FUNCTION = "eraseMediaCard";
    // The total has to be taken before the first deletion, while all the files still have a size
    // to ask for.
    const std::uint64_t total = totalSize([this](const std::string& path) {
        return getFileSize(cardPathOf(path, FUNCTION));
    });
    post(new Drovane::Responses::EraseCardInit(eventId(), operationId(), total, STATUS));

    std::uint64_t deleted = 0;
    for (const std::string& path : files_.getFiles()) {
        const std::string card = cardPathOf(path, FUNCTION);
        // Read before the deletion for the same reason; the size is needed afterwards for the
        // progress.
        const std::uint64_t size = getFileSize(card);
        // Polled before each deletion, so a stop leaves this file and the later ones on the card,
        // while those already deleted stay deleted.
        if (abortWhenStopped(FUNCTION, "Requested to cancel", "Erase aborted")) return;
        const std::int32_t result = deleteMediaFile(card);
        // One failed deletion ends the run, and the remaining files are not tried.
        if (result != 0) {
            throwDeviceError(FUNCTION,
                             "zelMediaDeleteFile " + card + " returned error " + resultText(result),
                             __LINE__);
        }
        // Files of 100 and 250 bytes report 100 and then 350, which equals the total in Init.
        deleted += size;
        post(new Drovane::Responses::EraseCardProgress(eventId(), operationId(), deleted, card,
                                                       STATUS));
    }
}

std::uint64_t TamrinDeviceEraseCardHandler::getFileSize(const std::string& cardPath) const {
    return mediaFileSize(cardPath, "getFileSize", "getFileSize");
}

std::unique_ptr<CommandHandler> makeTamrinDeviceEraseCardHandler(Device* device) {
    return std::make_unique<TamrinDeviceEraseCardHandler>(device);
}

}  // namespace KordoPlugin
