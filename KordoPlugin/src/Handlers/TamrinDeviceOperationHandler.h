// What the programmer's six operation handlers add to the shared operation handler: the
// guard's catch clauses (chosen per operation), the card set-up, reads and writes of flash
// through the NAND bad-block table and the SD-card look-ups (file size, chart header).
// Owned by its TamrinDevice like every handler; the body runs on the handler's thread and
// is then the only user of the device's command layer (apart from availability pings).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Common/TamrinDeviceLib.h"
#include "Handlers/OperationHandler.h"

namespace KordoPlugin {

class TamrinDevice;

// Fields of a find entry of the programmer (the layout of a WIN32_FIND_DATAA record).
std::uint32_t findEntryAttributes(const TamrinFindEntry& entry);
// The 64-bit size: high word at bytes 28-31, low word at 32-35.
std::uint64_t findEntrySize(const TamrinFindEntry& entry);
// The name at byte 44, up to its NUL or the end of its 260-byte field.
std::string findEntryName(const TamrinFindEntry& entry);

class TamrinDeviceOperationHandler : public OperationHandler {
public:
    // One transfer chunk of the flash and SD paths; below the 65,535 bytes of one request.
    static constexpr std::uint32_t CHUNK_SIZE = 32768;
    // The chart header that the programmer reads for a file on its SD card.
    static constexpr std::uint32_t CHART_HEADER_SIZE = 1024;

    // className: the handler's class name, the middle of its log tags and the end of its
    // exceptions' source file.
    TamrinDeviceOperationHandler(Device* device, const char* className);

protected:
    // One catch clause of the guard: the final error and the text logged before the
    // exception's description.
    struct ErrorClause {
        const char* code;
        const char* text;
        const char* logPrefix;
    };

    // The clause for Exceptions::TamrinDeviceException; null when the operation treats it
    // like every other plug-in exception.
    virtual const ErrorClause* deviceClause() const { return nullptr; }
    // The clause for every other plug-in exception.
    virtual ErrorClause kordoClause() const = 0;

    // The device clause, the plug-in clause, then anything else as "fail".
    void guardBody() override;
    // The card path of the destination (see cardPathOf).
    std::string cardDestination(const std::string& path) const override;

    // "..\..\src\Handlers\KordoPlugin" + class name.
    std::string sourceFile() const;
    [[noreturn]] void throwDeviceError(const char* function, const std::string& message,
                                       std::uint32_t line) const;
    [[noreturn]] void throwWrongArgument(const char* function, const std::string& message,
                                         std::uint32_t line) const;

    TamrinDevice& tamrinDevice() const;
    TamrinDeviceLib& lib() const;

    // The card set-up of a flash or media operation on the named slot: answers the media
    // flag. Flash slots are selected and their card record read; with readNandTable the
    // bad-block table of a NAND cartridge is read too. Throws TamrinDeviceException (or
    // WrongArgument for a slot the device does not know) under function.
    bool initializeCard(const std::string& slotName, bool readNandTable, const char* function);

    // True when the current slot holds a NAND cartridge.
    bool isNand() const;
    // Bytes of the current slot that card addresses reach: the slot size, less the table
    // block(s) and bad blocks of a NAND cartridge (from the layer's table).
    std::uint32_t usableCapacity() const;
    // Physical address of a card address on the current slot (NAND: through the table).
    std::uint32_t physicalAddress(std::uint32_t cardAddress) const;
    // Reads length bytes from card address on, in pieces that never cross a NAND block,
    // each at its own physical address. A failed read throws
    // "zelGetBlock physical address<Q> returned error <r>".
    void readFlash(std::uint32_t cardAddress, unsigned char* buffer, std::uint32_t length,
                   const char* function) const;
    // Splits length bytes from card address on into pieces that never cross a NAND block
    // and calls transfer(physical address, bytes done so far, piece length) for each, in
    // order.
    template <class Transfer>
    void forEachFlashPiece(std::uint32_t cardAddress, std::uint32_t length,
                           Transfer transfer) const;

    // The card path of a request path: backslashes, one in front. A ".." piece would leave
    // the card: WrongArgument "Path outside the card: " + path.
    std::string cardPathOf(const std::string& path, const char* function) const;
    // Size of a file on the SD card through a find; a file that is not there is logged
    // ("File <C> not found") under logFunction and throws
    // "zelMediaFindFirstFile <C> returned error <r>".
    std::uint64_t mediaFileSize(const std::string& cardPath, const char* logFunction,
                                const char* function) const;
    // Deletes a file on the SD card: starts the deletion and polls, 100 ms apart, while
    // the programmer answers that it is still running (at most 1000 polls). Answers the
    // last result (7 when the deletion never finished).
    std::int32_t deleteMediaFile(const std::string& cardPath) const;
    // True when the SD card has a file at cardPath (a find that succeeds).
    bool mediaFileExists(const std::string& cardPath) const;
    // The 1024-byte chart header of a file on the SD card, read by the programmer.
    // Throws "zelMediaReadChartFileHeader <C> returned error <r>".
    void readMediaChartFileHeader(const std::string& cardPath,
                                  std::vector<unsigned char>& header) const;
};

template <class Transfer>
void TamrinDeviceOperationHandler::forEachFlashPiece(std::uint32_t cardAddress,
                                                     std::uint32_t length,
                                                     Transfer transfer) const {
    const std::uint32_t blockSize = isNand() ? lib().getNandTable().blockSize : 0;
    std::uint32_t done = 0;
    while (length > 0) {
        std::uint32_t piece = length;
        if (blockSize != 0) {
            // A piece that reaches into the next logical block continues at that block's
            // own physical place: the physical block after this one may be bad or the
            // table's.
            const std::uint32_t left = blockSize - cardAddress % blockSize;
            if (piece > left) piece = left;
        }
        transfer(physicalAddress(cardAddress), done, piece);
        cardAddress += piece;
        done += piece;
        length -= piece;
    }
}

}  // namespace KordoPlugin
