/*
 * Prepares a slot of the programmer, reads flash through the NAND bad-block table, looks up and
 * deletes SD-card files, and turns exceptions into final errors for the concrete handlers.
 * guardBody runs the derived runBody; the helpers report a nonzero result of the command layer
 * mostly by throwing TamrinDeviceException, which guardBody catches. initializeCard has to run
 * before the flash helpers, because it sets the current slot, its technology and the NAND table
 * that they look up in the layer. The SD-card helpers each call zelMediaSetPath first, since the
 * calls that follow it take no path of their own.
 */
#include "Handlers/TamrinDeviceOperationHandler.h"

#include "Common/KordoPluginDevice.h"
#include "Common/KordoPluginException.h"
#include "Common/KordoPluginFileUtils.h"
#include "Common/TamrinDevice.h"
#include "Common/TamrinDeviceLib.h"
#include "Gondal/Thread_T.h"

namespace KordoPlugin {

namespace {

// Gives one wording to failed commands: "zelMediaDetect" with result 5 becomes "zelMediaDetect
// returned error 5".
std::string errorText(const char* command, BIOSERR result) {
    return std::string(command) + " returned error " + std::to_string(result);
}

// Assembles a little-endian value byte by byte, so neither the alignment of the entry nor the byte
// order of the host matters: bytes 34 12 00 00 (hex) give 0x1234.
std::uint32_t u32At(const TamrinFindEntry& entry, std::size_t at) {
    return static_cast<std::uint32_t>(entry[at]) | static_cast<std::uint32_t>(entry[at + 1]) << 8 |
           static_cast<std::uint32_t>(entry[at + 2]) << 16 |
           static_cast<std::uint32_t>(entry[at + 3]) << 24;
}

// The deletion is still running on the programmer.
constexpr std::int32_t DELETE_RUNNING = 7;
// The first poll follows the start without a pause, so 1000 polls contain at most 999 pauses of
// 100 ms, about 100 seconds of waiting.
constexpr int DELETE_POLLS = 1000;
constexpr unsigned long DELETE_PAUSE_MS = 100;

constexpr std::size_t NAME_OFFSET = 44;
constexpr std::size_t NAME_FIELD = 260;

}  // namespace

std::uint32_t findEntryAttributes(const TamrinFindEntry& entry) { return u32At(entry, 0); }

std::uint64_t findEntrySize(const TamrinFindEntry& entry) {
    // The high word is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // High word 1 and low word 0 give 4,294,967,296 bytes.
    return static_cast<std::uint64_t>(u32At(entry, 28)) << 32 | u32At(entry, 32);
}

std::string findEntryName(const TamrinFindEntry& entry) {
    // The programmer may leave out the NUL: the name never runs past its field.
    const char* name = reinterpret_cast<const char*>(entry.data() + NAME_OFFSET);
    std::size_t length = 0;
    while (length < NAME_FIELD && name[length] != '\0') ++length;
    return std::string(name, length);
}

TamrinDeviceOperationHandler::TamrinDeviceOperationHandler(Device* device, const char* className)
    : OperationHandler(device, className) {}

// Picks the final error by exception type. The device clause has to stand before the general one,
// because the first matching catch wins; an operation without a device clause answers device
// errors with its plug-in clause. The exception's description goes to the log, while the answer
// carries just the fixed code and text of the clause.
void TamrinDeviceOperationHandler::guardBody() {
    const ErrorClause* device = deviceClause();
    try {
        runBody();
    } catch (const Exceptions::TamrinDeviceException& e) {
        const ErrorClause clause = device != nullptr ? *device : kordoClause();
        log(6, "_run", clause.logPrefix + e.getDescription());
        fail(clause.code, clause.text);
    } catch (const Exception& e) {
        const ErrorClause clause = kordoClause();
        log(6, "_run", clause.logPrefix + e.getDescription());
        fail(clause.code, clause.text);
    } catch (...) {
        log(6, "_run", unexpectedLogText());
        fail("fail", "Unexpected exception");
    }
}

// Refusals are tagged with loadFullFilePaths, so a bad destination is reported under that step and
// not under this helper.
std::string TamrinDeviceOperationHandler::cardDestination(const std::string& path) const {
    return cardPathOf(path, "loadFullFilePaths");
}
std::string TamrinDeviceOperationHandler::sourceFile() const {
    return std::string("..\\..\\src\\Handlers\\KordoPlugin") + className();
}

// The caller passes its own __LINE__ and function name, so the exception points at the failed
// command and not at this helper.
void TamrinDeviceOperationHandler::throwDeviceError(const char* function,
                                                    const std::string& message,
                                                    std::uint32_t line) const {
    throw Exceptions::TamrinDeviceException(message, sourceFile(), tag(function), line);
}

void TamrinDeviceOperationHandler::throwWrongArgument(const char* function,
                                                      const std::string& message,
                                                      std::uint32_t line) const {
    throw Exceptions::WrongArgument(message, sourceFile(), tag(function), line);
}

// The downcast is unchecked: it relies on the handler having been constructed with a TamrinDevice.
TamrinDevice& TamrinDeviceOperationHandler::tamrinDevice() const {
    return static_cast<TamrinDevice&>(*getDevice());
}

TamrinDeviceLib& TamrinDeviceOperationHandler::lib() const { return tamrinDevice().getDeviceLib(); }

bool TamrinDeviceOperationHandler::initializeCard(const std::string& slotName, bool readNandTable,
                                                  const char* function) {
    TamrinDevice& device = tamrinDevice();
    TamrinDeviceLib& layer = lib();
    const std::uint16_t slot = device.getSlotNumber(slotName);
    const bool media = device.isMediaSlot(slot);
    const std::string slotText = std::to_string(slot);
    BIOSERR result = BIOS_OK;

    // The SD-card path selects the slot, detects the card and opens the session, in that order.
    // Each step throws on failure, so true means that all three succeeded.
    if (media) {
        if ((result = layer.zelMediaSetSlot(slot)) != 0) {
            throwDeviceError(function, errorText(("zelMediaSetSlot " + slotText).c_str(), result),
                             __LINE__);
        }
        if ((result = layer.zelMediaDetect()) != 0) {
            throwDeviceError(function, errorText("zelMediaDetect", result), __LINE__);
        }
        if ((result = layer.zelMediaInitSession()) != 0) {
            throwDeviceError(function, errorText("zelMediaInitSession", result), __LINE__);
        }
        return true;
    }

    if (slot == 1) {
        // The second flash slot shares its lines with the second media slot.
        layer.zelMediaSetSlot(4);
        // Neither result is checked, so a failed media selection or detection here does not stop
        // the set-up of the flash slot.
        layer.zelMediaDetect();
    }
    // The technology is reset before the slot is queried, so a failed set-up cannot leave the
    // value of an earlier cartridge behind for isNand.
    layer.setCurrentSlot(slot);
    layer.setTechnology(slot, 0);
    if (slot < 2) {
        std::uint16_t technology = 0;
        if ((result = layer.zelSetSlot(slot, technology)) != 0) {
            throwDeviceError(function, errorText(("zelSetSlot " + slotText).c_str(), result),
                             __LINE__);
        }
    }
    const std::uint16_t current = layer.getCurrentSlot();
    if (current < 2) {
        std::uint16_t technology = 0;
        result = layer.zelGetCardInfo(current, layer.cardRecord(current), technology);
        // Stored only after a successful query. isNand compares this value, so the NAND decisions
        // below and in the flash helpers depend on it.
        if (result == 0) layer.setTechnology(current, technology);
    } else {
        // Slots from 2 up have no flash card record here; they end in the same throw as a failed
        // card query.
        result = BIOS_ERR_NO_NAND;
    }
    if (result != 0) throwDeviceError(function, errorText("zelGetCardInfo", result), __LINE__);
    if (layer.getSlotSize() == 0) {
        throwDeviceError(function, "Slot " + slotText + " is empty", __LINE__);
    }
    // Has to follow the card query, which decides isNand. Callers that go on to use usableCapacity
    // or forEachFlashPiece on a NAND cartridge need the table in the layer, because the block size
    // and the block counts come from it.
    if (readNandTable && isNand()) {
        if ((result = layer.zelNandReadTable()) != 0) {
            throwDeviceError(function, errorText("zelNandReadTable", result), __LINE__);
        }
    }
    return false;
}

bool TamrinDeviceOperationHandler::isNand() const {
    TamrinDeviceLib& layer = lib();
    return layer.getTechnology(layer.getCurrentSlot()) == 3;
}

// Subtracts the blocks before the first data block and the counted bad blocks. With a slot of
// 8,388,608 bytes, firstDataBlock 1, count 2 and blocks of 16,384 bytes, 49,152 bytes are reserved
// and 8,339,456 remain.
std::uint32_t TamrinDeviceOperationHandler::usableCapacity() const {
    TamrinDeviceLib& layer = lib();
    const std::uint64_t size = layer.getSlotSize();
    if (!isNand()) return static_cast<std::uint32_t>(size);
    const NandTable& table = layer.getNandTable();
    const std::uint64_t reserved =
        (static_cast<std::uint64_t>(table.firstDataBlock) + table.count) * table.blockSize;
    // A table that reserves the whole slot or more gives 0; the unsigned difference would
    // otherwise wrap to a huge capacity.
    return reserved < size ? static_cast<std::uint32_t>(size - reserved) : 0;
}

std::uint32_t TamrinDeviceOperationHandler::physicalAddress(std::uint32_t cardAddress) const {
    return lib().logicalToPhysical(cardAddress);
}

// With NAND blocks of 16,384 bytes, 32,768 bytes from address 10,000 are read as pieces of 6,384,
// 16,384 and 10,000 bytes. Without NAND the whole length is one piece, and the 16-bit length of
// zelReadAt then requires length to be at most 65,535; chunks of CHUNK_SIZE keep to that.
void TamrinDeviceOperationHandler::readFlash(std::uint32_t cardAddress, unsigned char* buffer,
                                             std::uint32_t length, const char* function) const {
    TamrinDeviceLib& layer = lib();
    forEachFlashPiece(cardAddress, length, [&](std::uint32_t physical, std::uint32_t done,
                                               std::uint32_t piece) {
        const BIOSERR result =
            layer.zelReadAt(buffer + done, physical, static_cast<std::uint16_t>(piece));
        if (result != 0) {
            throwDeviceError(function,
                             "zelGetBlock physical address" + std::to_string(physical) +
                                 " returned error " + std::to_string(result),
                             __LINE__);
        }
    });
}

std::string TamrinDeviceOperationHandler::cardPathOf(const std::string& path,
                                                     const char* function) const {
    const std::string card = ensureLeadingBackslash(toBackslashes(path));
    std::size_t start = 0;
    // Walks the pieces between backslashes; <= lets the last piece, even an empty one after a
    // trailing backslash, be looked at too. "\a\..\b" is refused at its third piece, whereas
    // "\a..b" passes because ".." must be the whole piece.
    while (start <= card.size()) {
        std::size_t end = card.find('\\', start);
        if (end == std::string::npos) end = card.size();
        if (card.compare(start, end - start, "..") == 0 && end - start == 2) {
            throwWrongArgument(function, "Path outside the card: " + path, __LINE__);
        }
        start = end + 1;
    }
    return card;
}

std::uint64_t TamrinDeviceOperationHandler::mediaFileSize(const std::string& cardPath,
                                                          const char* logFunction,
                                                          const char* function) const {
    TamrinDeviceLib& layer = lib();
    TamrinFindEntry entry;
    std::uint32_t findHandle = 0;
    // Each step runs only if the one before it answered 0, so result keeps the first failure. A
    // find counts as successful only when zelGetLastResult agrees.
    BIOSERR result = layer.zelMediaSetPath(cardPath);
    if (result == 0) result = layer.zelMediaFindFirstFile(findHandle, entry);
    if (result == 0) result = layer.zelGetLastResult();
    if (result != 0) {
        log(6, logFunction, "File " + cardPath + " not found");
        throwDeviceError(function, errorText(("zelMediaFindFirstFile " + cardPath).c_str(), result),
                         __LINE__);
    }
    layer.zelMediaFindClose(findHandle);
    return findEntrySize(entry);
}

// The call with true starts the deletion and the calls with false ask for its state. A result
// other than 7 ends the polling at once, whether it is success or an error, so the caller has to
// check for 0.
std::int32_t TamrinDeviceOperationHandler::deleteMediaFile(const std::string& cardPath) const {
    TamrinDeviceLib& layer = lib();
    BIOSERR result = layer.zelMediaSetPath(cardPath);
    if (result != 0) return result;
    layer.zelMediaDeleteFile(true);
    result = layer.zelMediaDeleteFile(false);
    for (int polls = 1; result == DELETE_RUNNING && polls < DELETE_POLLS; ++polls) {
        Gondal::Thread_T::sleep(DELETE_PAUSE_MS);
        result = layer.zelMediaDeleteFile(false);
    }
    return result;
}

// A failure at any step answers false, so false can also mean that the programmer did not respond
// properly, not just that the file is absent.
bool TamrinDeviceOperationHandler::mediaFileExists(const std::string& cardPath) const {
    TamrinDeviceLib& layer = lib();
    TamrinFindEntry entry;
    std::uint32_t findHandle = 0;
    BIOSERR result = layer.zelMediaSetPath(cardPath);
    if (result == 0) result = layer.zelMediaFindFirstFile(findHandle, entry);
    if (result == 0) result = layer.zelGetLastResult();
    if (result != 0) return false;
    layer.zelMediaFindClose(findHandle);
    return true;
}

void TamrinDeviceOperationHandler::readMediaChartFileHeader(
    const std::string& cardPath, std::vector<unsigned char>& header) const {
    static const char* const function = "readMediaChartFileHeader";
    TamrinDeviceLib& layer = lib();
    BIOSERR result = layer.zelMediaSetPath(cardPath);
    if (result == 0) result = layer.zelMediaOpenChartHeader();
    if (result == 0) {
        // The buffer gets its full size before its pointer is handed over, as the layer is given
        // no length. When setting the path or opening fails, header keeps its former content.
        header.assign(CHART_HEADER_SIZE, 0);
        result = layer.zelMediaReadChartFileHeader(header.data());
        // Closes after a failed read too, and leaves result alone so that the read error is still
        // the one thrown.
        layer.zelMediaCloseChartHeader();
    }
    if (result != 0) {
        throwDeviceError(function,
                         errorText(("zelMediaReadChartFileHeader " + cardPath).c_str(), result),
                         __LINE__);
    }
}

}  // namespace KordoPlugin
