// The USB command layer of one programmer instance: opens the driver's link
// "\\.\VEXA_KORDO2-n", identifies the programmer and turns every programmer command into
// one vendor control request (and for most data commands one bulk transfer on pipe 0 for
// reads or pipe 1 for writes), with the command's own tries and recovery (abort pipe, reset
// port). Every command returns a BIOSERR and never throws.
//
// Created by the programmer finder for one probe; a layer that stays open is handed to a
// TamrinDevice, which owns it. One thread drives its state (the finder while it probes,
// then the device's operation thread); zelPing may also come from the thread that
// refreshes the device list. Every command holds the layer's exchange lock from its first
// request to its last transfer, so a ping never falls between a request and its bulk
// transfer.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Common/NandTable.h"
#include "Common/TamrinCardRecord.h"
#include "tamrin/TamrinCommands.h"

namespace KordoPlugin {

// Result of every command: 0 success; any other value is the word the programmer answered
// (its meaning is the programmer's) or one of the host codes below. Printed in decimal.
enum BIOSERR : std::int32_t {
    BIOS_OK = 0,
    BIOS_ERR_TRANSFER = -1,         // every try failed, or a reply had the wrong length
    BIOS_ERR_NOT_OPEN = -2,         // no valid handle; also some commands' last failed try
    BIOS_ERR_UPLOAD_CHECK = -4,     // check byte of an upload status reply
    BIOS_ERR_CARD_TECH = -5,        // neither NAND nor NOR in the slot
    BIOS_ERR_NAND_BAD_BLOCK = -6,   // a spare byte below 0xFF
    BIOS_ERR_NAND_TABLE = -7,       // table without marker, block size 0 or too many entries
    BIOS_ERR_NAND_VERIFY = -8,      // table page read back differs
    BIOS_ERR_OPEN_HANDLE = -27,     // negative file handle
    BIOS_ERR_EMPTY_PATH = 2,        // empty media path
    BIOS_ERR_NO_NAND = 18,          // no NAND card / no part-number record / bad flash slot
    BIOS_ERR_FIRMWARE_INFO = 21,    // firmware information missing or invalid
    BIOS_ERR_CARD_CHECKSUM = 23,    // card record's byte sum
};

inline BIOSERR toBioserr(std::int32_t value) { return static_cast<BIOSERR>(value); }

// Slot numbers of the programmer.
enum : std::uint16_t {
    TAMRIN_SLOT_TQC = 0,       // cartridge slot
    TAMRIN_SLOT_FP = 1,        // second flash slot
    TAMRIN_SLOT_INTERNAL = 2,  // the programmer's own flash (1 MiB)
    TAMRIN_SLOT_SD = 3,        // SD card (media)
    TAMRIN_SLOT_MEDIA2 = 4,    // second media slot
    TAMRIN_SLOT_COUNT = 5,
};

// Flash technologies (low 16 bits of the set-slot reply).
enum : std::uint16_t { TAMRIN_TECH_NONE = 0, TAMRIN_TECH_NAND = 3, TAMRIN_TECH_NOR = 255 };

// Programmer open modes of request 0xA0.
enum : std::uint16_t { TAMRIN_OPEN_READ = 1, TAMRIN_OPEN_CREATE = 2, TAMRIN_OPEN_READ_WRITE = 3 };

// Programmer variants (variant byte and type).
enum : std::uint32_t { TAMRIN_VARIANT_USB1 = 6, TAMRIN_VARIANT_USB2 = 8 };
// Modes.
enum : std::uint32_t { TAMRIN_MODE_LOADER = 1, TAMRIN_MODE_APPLICATION = 2 };

// Firmware information read from the internal flash when the layer opens.
struct TamrinFirmwareInfo {
    std::uint8_t minor = 0;
    std::uint8_t major = 0;
    std::array<std::uint8_t, 4> date{};  // record bytes 7, 6, 5, 4
    std::uint8_t variant = 0;            // 6 or 8 for the two known variants
    // major * 100 + minor
    std::uint32_t version() const { return major * 100u + minor; }
};

// The 12-byte file record of requests 0x7F and 0x80.
struct TamrinMediaFileRecord {
    std::uint32_t first = 0;   // the programmer's; 0 in records this system creates
    std::uint32_t second = 0;  // the programmer's; 0 in records this system creates
    std::uint32_t size = 0;
};

// One find entry as request 0xB1 returns it; its layout is read by the file listing.
constexpr std::uint32_t TAMRIN_FIND_ENTRY_SIZE = 318;
using TamrinFindEntry = std::array<std::uint8_t, TAMRIN_FIND_ENTRY_SIZE>;

class TamrinDeviceLib {
public:
    static constexpr std::uint32_t MAX_INSTANCES = 8;
    static constexpr std::uint32_t INTERNAL_FLASH_SIZE = 0x100000;
    static constexpr std::uint32_t CHART_HEADER_SIZE = 1024;

    // A closed layer: empty display name, instance -1, cleared NAND table, zero records,
    // slot, technologies, firmware information, type and mode.
    TamrinDeviceLib();
    // Closes the handle.
    virtual ~TamrinDeviceLib();
    TamrinDeviceLib(const TamrinDeviceLib&) = delete;
    TamrinDeviceLib& operator=(const TamrinDeviceLib&) = delete;

    // A closed layer that carries this one's display name and firmware information (the
    // placeholder of a programmer being updated).
    std::unique_ptr<TamrinDeviceLib> closedCopy() const;

    // --- Channel ---------------------------------------------------------------------
    // Opens instance n, checks that this is the only handle, reads the firmware
    // information, type and mode. False (and the layer closed) when any of that fails or
    // the type is not 6 or 8.
    bool openDevice(std::uint32_t instance);
    // True when the link of instance n opens and exactly one handle is then open on it.
    static bool deviceAvailable(std::uint32_t instance);
    void closeDevice();
    // Request 0x19 (run the application), then closeDevice().
    void closeToApplication();
    // Request 0x30 (restart into the loader), then closeDevice().
    void closeToLoader();
    bool AbortUSBPipe(std::uint32_t pipe);
    bool ResetUSBPort();
    bool isOpen() const;

    // --- Accessors -------------------------------------------------------------------
    const std::string& getDisplayName() const { return displayName_; }
    std::int32_t getInstance() const { return instance_; }
    const TamrinFirmwareInfo& getFirmwareInfo() const { return firmwareInfo_; }
    std::uint32_t getType() const { return type_; }
    std::uint32_t getMode() const { return mode_; }
    std::uint16_t getCurrentSlot() const { return currentSlot_; }
    void setCurrentSlot(std::uint16_t slot) { currentSlot_ = slot; }
    // Slots 0 to 4. A number above 4 reads as an empty slot (technology 0, zero record);
    // the setters ignore it and cardRecord() gives slot 4's record.
    std::uint16_t getTechnology(std::uint16_t slot) const;
    void setTechnology(std::uint16_t slot, std::uint16_t technology);
    const TamrinCardRecord& getCardRecord(std::uint16_t slot) const;
    TamrinCardRecord& cardRecord(std::uint16_t slot);
    const NandTable& getNandTable() const { return nandTable_; }

    // --- Commands (table of the protocol; -2 on a closed layer) -----------------------
    BIOSERR zelPing();
    BIOSERR zelGetLastResult();
    BIOSERR zelGetBlockInternal(std::uint8_t* buffer, std::uint32_t address, std::uint16_t length);
    BIOSERR zelPutBuf(const std::uint8_t* buffer, std::uint32_t address, std::uint16_t length);
    BIOSERR zelEraseSectorInternal(std::uint32_t address);
    BIOSERR zelReadModeBlock(std::uint8_t* block12);
    BIOSERR zelUploadSendBlock(const std::uint8_t* data, std::uint32_t offset, std::uint16_t length);
    BIOSERR zelUploadStart();
    BIOSERR zelUploadGetStatus(std::uint16_t& progress, std::uint16_t& operation,
                               std::uint16_t& status);
    BIOSERR zelUploadAbort();
    BIOSERR zelSetSlot(std::uint16_t slot, std::uint16_t& technology);
    BIOSERR zelSlotInit(std::uint16_t slot);
    BIOSERR zelReadCardInfo(std::uint16_t slot, TamrinCardRecord& record);
    BIOSERR zelFinishWrite();
    BIOSERR zelSetAddress(std::uint32_t address);
    BIOSERR zelReadData(std::uint8_t* buffer, std::uint16_t length);
    BIOSERR zelEraseSector(std::uint32_t address);
    BIOSERR zelReadSpare(std::uint8_t* spare16);
    BIOSERR KordoUSB2_WriteBuf(std::uint32_t address, const std::uint8_t* buffer, std::uint16_t length);
    BIOSERR KordoUSB2_GetWriteResult();
    BIOSERR zelMediaInitSession();
    BIOSERR zelMediaDetect();
    BIOSERR zelMediaSetSlot(std::uint16_t slot);
    BIOSERR zelMediaSetPath(const std::string& path);
    BIOSERR zelMediaOpenChartHeader();
    BIOSERR zelMediaGetWriteResult();
    BIOSERR zelMediaReadChartFileHeader(std::uint8_t* buffer1024);
    BIOSERR zelMediaCloseChartHeader();
    BIOSERR zelMediaGetFileInfo(TamrinMediaFileRecord& record);
    BIOSERR zelMediaCreateInfo(const TamrinMediaFileRecord& record);
    BIOSERR zelMediaOpen(std::uint16_t openMode, std::int32_t& handle);
    BIOSERR zelMediaSelectFile(std::int32_t handle);
    BIOSERR zelMediaCloseFile(std::int32_t handle);
    // count: the bytes the bulk transfer moved (a short read is not an error here; the
    // caller compares count with length).
    BIOSERR zelMediaReadFile(std::uint8_t* buffer, std::uint16_t length, std::uint32_t offset,
                             std::uint16_t& count);
    BIOSERR zelMediaWriteFile(const std::uint8_t* buffer, std::uint16_t length,
                              std::uint32_t offset, std::uint16_t& count);
    // A piece of an open file: select-file then read-file (write-file and its write result),
    // under one hold of the exchange lock, so no other command comes between them. A piece
    // the transfer moves only in part is BIOS_ERR_TRANSFER.
    BIOSERR zelMediaReadFilePiece(std::int32_t handle, std::uint8_t* buffer, std::uint16_t length,
                                  std::uint32_t offset);
    BIOSERR zelMediaWriteFilePiece(std::int32_t handle, const std::uint8_t* buffer, std::uint16_t length,
                                   std::uint32_t offset);
    BIOSERR zelAttach();
    BIOSERR zelMediaGetSize(std::uint64_t& size);
    BIOSERR zelMediaReadUsedSpace(std::uint64_t& used);
    BIOSERR zelMediaDeleteFile(bool start);
    BIOSERR zelMediaReadCidBlock(std::uint8_t* cid16);
    // Sends "old\0new\0" and then asks the programmer for the rename's result.
    BIOSERR zelMediaRenameFile(const std::string& oldPath, const std::string& newPath);
    BIOSERR zelMediaFindNextFile(std::uint32_t findHandle);
    BIOSERR zelMediaFindFirstFile(std::uint32_t& findHandle, TamrinFindEntry& entry);
    BIOSERR zelMediaReadFindData(TamrinFindEntry& entry);
    BIOSERR zelMediaFindClose(std::uint32_t findHandle);

    // --- Commands built from those ------------------------------------------------------
    BIOSERR zelReadAt(std::uint8_t* buffer, std::uint32_t address, std::uint16_t length);
    // Current slot 2: zelGetBlockInternal; any other: zelReadAt.
    BIOSERR zelGetBlock(std::uint8_t* buffer, std::uint32_t address, std::uint16_t length);
    BIOSERR KordoUSB2_WriteBlock(std::uint32_t address, const std::uint8_t* buffer,
                                 std::uint16_t length);
    BIOSERR zelMediaGetUsedSpace(std::uint64_t& used);
    // 32 hex digits of the CID register.
    BIOSERR zelMediaReadCid(std::string& hex);
    // Set path, (create info for mode 2), open, (file info for other modes: size out).
    BIOSERR zelMediaOpenFile(const std::string& path, std::uint16_t openMode, std::uint32_t& size,
                             std::int32_t& handle);

    // --- Identification ------------------------------------------------------------------
    BIOSERR readFirmwareInfo();
    BIOSERR readPartNumber(std::string& partNumber, std::string& revision);

    // --- Cards, NOR sectors and the NAND table -------------------------------------------
    // Set slot, check the technology (NAND or NOR, else -5), slot init, read the record.
    BIOSERR zelGetCardInfo(std::uint16_t slot, TamrinCardRecord& record, std::uint16_t& technology);
    // Size of the current slot: 1 MiB for slot 2, the record's card size for a NAND or NOR
    // card, else 0.
    std::uint32_t getSlotSize() const;
    // Card address to physical address through the NAND table (unchanged for NOR).
    std::uint32_t logicalToPhysical(std::uint32_t address) const;
    // The erase unit holding address on the current slot; 0 (start 0) when none is known.
    std::uint32_t getCurrentVulmSectorSize(std::uint32_t address, std::uint32_t& sectorStart) const;
    // Reads the table of the NAND card in the current slot into the layer; on failure the
    // layer's table is left as it was.
    BIOSERR zelNandReadTable();
    // 0 when the block's spare bytes are all 0xFF, -6 when it is bad.
    BIOSERR zelNandBlockCheck(std::uint16_t block, const TamrinCardRecord& record);
    // Writes the table page at card address 0 and reads it back (up to 5 attempts).
    BIOSERR zelNandFormat(const NandTable& table);

private:
    using Handle = void*;

    // One vendor request; reply gets up to 4 bytes, *got the bytes returned.
    bool vendorRequest(bool in, std::uint8_t code, std::uint16_t value, std::uint16_t index,
                       void* data, std::uint32_t dataLength, std::uint32_t* got);
    bool bulk(bool read, void* data, std::uint32_t length, std::uint32_t* moved);
    // IN request with a 4-byte answer, with the command's tries, reset and short-answer
    // handling from the command table; word gets the answer.
    BIOSERR wordCommand(tamrin::TamrinCommand command, std::uint16_t value, std::uint16_t index,
                        std::uint32_t& word);
    // wordCommand whose result is the answer itself once the request went through.
    BIOSERR answerOf(tamrin::TamrinCommand command, std::uint16_t value = 0, std::uint16_t index = 0);
    // Read or write shape: request with its data stage, then the bulk transfer, with the
    // command's tries and last result from the command table; a short bulk fails the try
    // unless moved is given (the caller checks the count); recovery abort + reset.
    BIOSERR dataCommand(bool read, tamrin::TamrinCommand command, const std::uint8_t* stage,
                        std::uint32_t stageLength, std::uint8_t* data, std::uint16_t length,
                        std::uint16_t* moved = nullptr);
    // The bodies of wordCommand, answerOf, dataCommand, the set-address, write and media-file
    // commands, for a caller that holds the exchange lock already: the built commands of
    // every piece (read at, write block, media file pieces) take it once.
    BIOSERR wordCommandHeld(tamrin::TamrinCommand command, std::uint16_t value, std::uint16_t index,
                            std::uint32_t& word);
    // Inline, defined and used in the layer's own source only: the transfer of every flash
    // and SD card piece goes through it, and each of those callers keeps its own copy.
    inline BIOSERR dataCommandHeld(bool read, tamrin::TamrinCommand command, const std::uint8_t* stage,
                            std::uint32_t stageLength, std::uint8_t* data, std::uint16_t length,
                            std::uint16_t* moved);
    BIOSERR answerOfHeld(tamrin::TamrinCommand command, std::uint16_t value, std::uint16_t index);
    BIOSERR setAddressHeld(std::uint32_t address);
    BIOSERR writeBufHeld(std::uint32_t address, const std::uint8_t* buffer, std::uint16_t length);
    BIOSERR getWriteResultHeld();
    BIOSERR selectFileHeld(std::int32_t handle);
    BIOSERR readFileHeld(std::uint8_t* buffer, std::uint16_t length, std::uint32_t offset,
                         std::uint16_t& count);
    BIOSERR writeFileHeld(const std::uint8_t* buffer, std::uint16_t length, std::uint32_t offset,
                          std::uint16_t& count);
    void readType();
    void readMode();
    static Handle openLink(std::uint32_t instance);
    static std::uint32_t handleCount(Handle handle);

    using ExchangeLock = std::lock_guard<std::recursive_mutex>;

    // Held by each command for all of its requests and transfers (built commands nest).
    mutable std::recursive_mutex exchangeLock_;
    std::string displayName_;
    Handle handle_;
    std::int32_t instance_ = -1;
    NandTable nandTable_;
    std::array<TamrinCardRecord, TAMRIN_SLOT_COUNT> records_{};
    std::uint16_t currentSlot_ = 0;
    std::array<std::uint16_t, TAMRIN_SLOT_COUNT> technologies_{};
    TamrinFirmwareInfo firmwareInfo_;
    std::uint32_t type_ = 0;
    std::uint32_t mode_ = 0;
};

}  // namespace KordoPlugin
