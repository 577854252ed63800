/*
 * Builds the description of the card in one programmer slot and hands it over as the fields of the
 * final response. The body empties the result members, then branches on the slot kind: a media
 * slot yields sizes, a serial number for the SD slot and a recursive file listing, while another
 * slot yields size, technology and the first block. The results collect in members, and
 * finalFields passes them on. Failed commands go through throwDeviceError, except in the folder
 * listing, where they only end that folder. finalFields blanks the members on an error, so a
 * half-built description is not sent.
 */
#include "Handlers/TamrinDeviceCardInfoHandler.h"

#include <memory>
#include <utility>
#include <vector>

#include "Common/TamrinDevice.h"
#include "Common/TamrinDeviceLib.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Drovane/SlotInfo.h"
#include "Common/KordoPluginFileUtils.h"
#include "Ruvel/Utils/Base64.h"

namespace KordoPlugin {

namespace {
const char* const FUNCTION = "_run";
// Has to fit in 16 bits, because zelGetBlock is given the length as a uint16_t.
constexpr std::uint32_t FIRST_BLOCK_SIZE = 1024;
// Attribute bits of a FAT directory entry; they are tested as masks because an entry can carry
// other bits as well.
constexpr std::uint32_t ATTRIBUTE_VOLUME_LABEL = 0x08;
constexpr std::uint32_t ATTRIBUTE_DIRECTORY = 0x10;
// Folders nest no deeper than this; each level holds one of the programmer's find handles.
constexpr int MAX_FOLDER_DEPTH = 32;
// The CID bytes that make the serial number (manufacturer and OEM ids, product revision
// and serial), and its length once padded.
const int SERIAL_BYTES[] = {0, 1, 2, 8, 9, 10, 11, 12};
constexpr std::size_t SERIAL_LENGTH = 40;

std::string commandError(const std::string& command, BIOSERR result) {
    return command + " returned error " + std::to_string(result);
}
}  // namespace

// Called from prepare, before the body runs; the names are kept as copies so that the body does
// not need the request object.
void TamrinDeviceCardInfoHandler::take(const Drovane::Requests::CardInfo& info) {
    deviceName_ = info.getDevice();
    slotName_ = info.getSlot();
}

const TamrinDeviceOperationHandler::ErrorClause* TamrinDeviceCardInfoHandler::deviceClause()
    const {
    // Static, so the pointer returned below stays valid after the call.
    static const ErrorClause clause{"device_error", "Device error",
                                    "Caught TamrinDeviceException, msg = "};
    return &clause;
}

TamrinDeviceOperationHandler::ErrorClause TamrinDeviceCardInfoHandler::kordoClause() const {
    return {"card_info_error", "Error while checking card", "Caught Kordo exception: "};
}

void TamrinDeviceCardInfoHandler::runBody() {
    // The media path never sets firstBlock_, and the flash path never sets cardId_ or files_, so
    // values left from an earlier run would otherwise reach the next answer.
    totalSize_.clear();
    freeSpace_.clear();
    cardType_.clear();
    cardId_.clear();
    firstBlock_.clear();
    files_.clear();

    TamrinDevice& device = tamrinDevice();
    const std::uint16_t slot = device.getSlotNumber(slotName_);
    if (device.isMediaSlot(slot)) {
        describeMediaCard(slot);
    } else {
        describeFlashCard();
    }
}

// Runs the programmer's commands in a fixed order: select the slot, detect the card, read its
// identity and size, open a session, then ask for the used space and list the files. The size and
// type members are filled only once all the commands before the listing have succeeded.
void TamrinDeviceCardInfoHandler::describeMediaCard(std::uint16_t slot) {
    TamrinDeviceLib& layer = lib();
    BIOSERR result = layer.zelMediaSetSlot(slot);
    if (result != 0) {
        throwDeviceError(FUNCTION, commandError("zelMediaSetSlot " + std::to_string(slot), result),
                         __LINE__);
    }
    if ((result = layer.zelMediaDetect()) != 0) {
        throwDeviceError(FUNCTION, commandError("zelMediaDetect", result), __LINE__);
    }
    std::string cardId;
    // Other media slots have no serial number read and answer with an empty card id.
    if (slotName_ == Drovane::SlotInfo::SLOT_NAME_SD) cardId = readSdSerialNumber();
    std::uint64_t size = 0;
    if ((result = layer.zelMediaGetSize(size)) != 0) {
        throwDeviceError(FUNCTION, commandError("zelMediaGetSize", result), __LINE__);
    }
    if ((result = layer.zelMediaInitSession()) != 0) {
        throwDeviceError(FUNCTION, commandError("zelMediaInitSession", result), __LINE__);
    }
    std::uint64_t used = 0;
    if ((result = layer.zelMediaGetUsedSpace(used)) != 0) {
        throwDeviceError(FUNCTION, commandError("zelMediaGetUsedSpace", result), __LINE__);
    }
    totalSize_ = std::to_string(size);
    // A card that reports more used space than it holds has none free.
    freeSpace_ = std::to_string(used < size ? size - used : 0);
    cardType_ = "sd";
    cardId_ = cardId;
    searchFilesUnderPath("\\", 0);
}

std::string TamrinDeviceCardInfoHandler::readSdSerialNumber() {
    std::string cid;
    const BIOSERR result = lib().zelMediaReadCid(cid);
    // The CID arrives as text with two characters per byte, so its 16 bytes need 32 characters. A
    // shorter answer counts as a transfer error even when the command itself returned 0.
    if (result != 0 || cid.size() < 32) {
        throwDeviceError(FUNCTION, commandError("zelMediaSDGetSerialNumber", result != 0 ? result : BIOS_ERR_TRANSFER),
                         __LINE__);
    }
    std::string serial;
    // Byte 8, for example, is taken from characters 16 and 17. The eight bytes give 16 characters,
    // and the resize below appends 24 zeros to reach 40.
    for (int byte : SERIAL_BYTES) serial += cid.substr(static_cast<std::size_t>(byte) * 2, 2);
    serial.resize(SERIAL_LENGTH, '0');
    return serial;
}

void TamrinDeviceCardInfoHandler::describeFlashCard() {
    initializeCard(slotName_, false, FUNCTION);
    TamrinDeviceLib& layer = lib();
    const std::uint16_t slot = layer.getCurrentSlot();
    const std::uint32_t cardSize = layer.cardRecord(slot).cardSize();
    const std::string cardType = tamrinDevice().getTescaType(layer.getTechnology(slot));

    std::uint32_t firstAddress = 0;
    std::uint64_t freeSpace = cardSize;
    // Card address 0 is not physical address 0 on NAND, so the table is read first and the address
    // is then mapped. Other cartridges are read from address 0, and their whole size counts as
    // free.
    if (isNand()) {
        const BIOSERR result = layer.zelNandReadTable();
        if (result != 0) throwDeviceError(FUNCTION, commandError("zelNandReadTable", result), __LINE__);
        firstAddress = physicalAddress(0);
        const NandTable& table = layer.getNandTable();
        // Blocks before the first data block and the listed bad blocks hold no data. With first
        // data block 1, 3 bad blocks and blocks of 16384 bytes, (1 + 3) * 16384 = 65536 bytes are
        // reserved. The product is formed in 64 bits so that it cannot wrap, and a table that
        // reserves more than the card holds leaves 0.
        const std::uint64_t reserved =
            (static_cast<std::uint64_t>(table.firstDataBlock) + table.count) * table.blockSize;
        freeSpace = reserved < cardSize ? cardSize - reserved : 0;
    }
    std::vector<unsigned char> block(FIRST_BLOCK_SIZE, 0xFF);
    const BIOSERR result =
        layer.zelGetBlock(block.data(), firstAddress, static_cast<std::uint16_t>(block.size()));
    if (result != 0) {
        throwDeviceError(FUNCTION,
                         "zelGetBlock address" + std::to_string(firstAddress) +
                             " returned error " + std::to_string(result),
                         __LINE__);
    }
    totalSize_ = std::to_string(cardSize);
    freeSpace_ = std::to_string(freeSpace);
    cardType_ = cardType;
    // The block is raw binary, so it is encoded to travel in a text field.
    firstBlock_ = Ruvel::Utils::base64_encode(block.data(), block.size());
}

// Lists one folder and calls itself for each subfolder. The root has depth 0, so folders at depths
// 0 to 31 are listed and one at depth 32 is only logged. Each level keeps its own find handle and
// entry, so the parent's search goes on after the subfolder is done.
void TamrinDeviceCardInfoHandler::searchFilesUnderPath(const std::string& folder, int depth) {
    if (folder.empty()) return;
    if (depth >= MAX_FOLDER_DEPTH) {
        log(5, "searchFilesUnderPath", "Folder " + folder + " lies too deep, not listed");
        return;
    }
    TamrinDeviceLib& layer = lib();
    const std::string prefix = ensureTrailingChar(folder, '\\');
    TamrinFindEntry entry;
    std::uint32_t findHandle = 0;
    BIOSERR result = layer.zelMediaSetPath(prefix + "*");
    if (result == 0) result = layer.zelMediaFindFirstFile(findHandle, entry);
    if (result == 0) result = layer.zelGetLastResult();
    if (result != 0) return;

    std::size_t listed = 0;
    while (result == 0) {
        // Counts every entry the search returns, including dot entries and volume labels; with a
        // limit of 2, the third entry ends the run. The handle is closed here because the throw
        // skips the close at the end.
        if (++listed > maxFolderEntries_) {
            layer.zelMediaFindClose(findHandle);
            throwDeviceError(FUNCTION, "Folder " + folder + " lists more than " +
                                           std::to_string(maxFolderEntries_) + " entries",
                             __LINE__);
        }
        const std::string name = findEntryName(entry);
        const std::uint32_t attributes = findEntryAttributes(entry);
        // Following "." or ".." would list the same folder or its parent again and again until the
        // depth limit.
        if (name != "." && name != ".." && !name.empty() &&
            (attributes & ATTRIBUTE_VOLUME_LABEL) == 0) {
            const std::string path = prefix + name;
            if ((attributes & ATTRIBUTE_DIRECTORY) == 0) {
                log(1, "searchFilesUnderPath", "Found file " + path);
                files_.emplace_back(path, std::to_string(findEntrySize(entry)));
            } else {
                log(1, "searchFilesUnderPath", "Found directory " + path);
                searchFilesUnderPath(path, depth + 1);
            }
        }
        // Moving to the next entry does not fill it in; zelMediaReadFindData does. A nonzero
        // result from either, or from zelGetLastResult, ends the loop, and the files found so far
        // stay listed.
        result = layer.zelMediaFindNextFile(findHandle);
        if (result == 0) result = layer.zelMediaReadFindData(entry);
        if (result == 0) result = layer.zelGetLastResult();
    }
    layer.zelMediaFindClose(findHandle);
}

TamrinDeviceCardInfoHandler::FinalFields TamrinDeviceCardInfoHandler::finalFields(
    const Drovane::Error& error) {
    // The body may have failed after filling some members, so an error response carries empty
    // fields only.
    if (!error.isSuccess()) {
        totalSize_.clear();
        freeSpace_.clear();
        cardType_.clear();
        cardId_.clear();
        firstBlock_.clear();
        files_.clear();
    }
    // The exchange moves the list into the response and leaves files_ empty, which avoids copying
    // a long listing.
    return {totalSize_, freeSpace_, cardType_, cardId_, firstBlock_, std::exchange(files_, {})};
}

std::unique_ptr<CommandHandler> makeTamrinDeviceCardInfoHandler(Device* device) {
    return std::make_unique<TamrinDeviceCardInfoHandler>(device);
}

}  // namespace KordoPlugin
