// A simulated Kordo Tamrin programmer on the simulated bus: the firmware that answers the
// programmer's vendor requests and bulk transfers (pipe 0 bulk IN 0x81, pipe 1 bulk OUT
// 0x02), with its internal flash (firmware record, part number, mode), the firmware-upload
// engine, flash cartridges in slots 0 and 1 (NOR, or NAND with bad blocks and a bad-block
// table) and SD cards in media slots 3 and 4 whose files live in a host folder.
//
// It records requests and bulk transfers when a test asks, and follows a fault plan. Owned by the test
// or the start-up code through shared_ptr (shared with the bus); every call is thread-safe.
// Reply words other than 0, the technology codes, 7 ("delete running"), the upload status
// bytes and negative open handles are this simulator's own choice (SimReply).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <set>
#include <string>
#include <vector>

#include "tamrin/TamrinCommands.h"
#include "usbsim/SimUsbDevice.h"

namespace usbsim {

// The simulated firmware's failure words (the programmer's own meanings).
namespace SimReply {
constexpr uint32_t kOk = 0;
constexpr uint32_t kBadSlot = 0x01;
constexpr uint32_t kEmptySlot = 0x05;
constexpr uint32_t kDeleteRunning = 0x07;
constexpr uint32_t kBadHandle = 0x09;
constexpr uint32_t kNotErased = 0x0C;   // a program would turn a 0 bit into 1
constexpr uint32_t kBadBlock = 0x0D;
constexpr uint32_t kNoCard = 0x0E;
constexpr uint32_t kTargetExists = 0x11;
constexpr uint32_t kNoMoreFiles = 0x12;
constexpr uint32_t kCardFull = 0x1C;
constexpr uint32_t kNothingUploaded = 0x20;
constexpr uint32_t kOutOfRange = 0x21;
constexpr uint32_t kRenameRefused = 0x22;
constexpr uint32_t kMissing = 2;
constexpr int32_t kHandleMissing = -2;
constexpr int32_t kHandleNoFolder = -3;
constexpr int32_t kHandleTooMany = -4;
}  // namespace SimReply

// A flash cartridge: a NOR card (one or two banks, sectors by chip id) or a NAND card
// (pages with 16 spare bytes, factory bad blocks). Programming only clears bits.
class SimCartridge {
public:
    enum class BadMarkPages { All, First, Last };

    // NOR: bank sizes (bank 1 size 0 for a one-bank card), chip and extended ids per bank.
    static std::shared_ptr<SimCartridge> nor(uint32_t bank0Size, uint16_t chip0, uint16_t ext0,
                                             uint32_t bank1Size = 0, uint16_t chip1 = 0,
                                             uint16_t ext1 = 0);
    // NAND of cardSize bytes; badBlocks: physical numbers of factory bad blocks.
    static std::shared_ptr<SimCartridge> nand(uint32_t cardSize, uint32_t blockSize, uint32_t pageSize,
                                              std::vector<uint32_t> badBlocks, uint16_t chip = 0xECF1);

    uint16_t technology() const { return technology_; }
    // The 26-byte record of the card-information reply.
    std::vector<uint8_t> record() const;
    uint32_t cardSize() const { return static_cast<uint32_t>(main_.size()); }
    uint32_t blockSize() const { return blockSize_; }
    uint32_t pageSize() const { return pageSize_; }
    bool isBadBlock(uint32_t block) const { return bad_.count(block) != 0; }
    void setBadMarkPages(BadMarkPages pages);

    // Page 0 of block 0 in the on-card layout, listing the factory bad blocks after
    // firstDataBlock.
    void writeFactoryTable(uint32_t firstDataBlock, uint8_t version = 2, uint32_t timestamp = 0);

    // Direct access for tests (no checks).
    std::vector<uint8_t> bytes(uint32_t address, uint32_t length) const;
    void setBytes(uint32_t address, const std::vector<uint8_t>& data);

    // Firmware operations: reply words.
    uint32_t read(uint32_t address, uint8_t* out, uint32_t length) const;  // bad block: BA D0 ...
    uint32_t program(uint32_t address, const uint8_t* data, uint32_t length);
    uint32_t erase(uint32_t address);
    std::vector<uint8_t> spare(uint32_t address) const;  // 16 bytes of the page
    // Erase-sector start and size holding address (NOR geometry of the simulator's own);
    // size 0 when the chip is unknown.
    void sectorOf(uint32_t address, uint32_t& start, uint32_t& size) const;
    // Erase counts by sector start, for tests.
    std::map<uint32_t, int> erasures() const;

private:
    SimCartridge() = default;
    uint16_t technology_ = 0;
    std::vector<uint8_t> main_;
    std::vector<uint8_t> spare_;  // NAND: 16 bytes per page
    uint32_t banks_[2] = {0, 0};
    uint16_t chips_[2] = {0, 0};
    uint16_t exts_[2] = {0, 0};
    uint32_t blockSize_ = 0;
    uint32_t pageSize_ = 0;
    uint16_t nandChip_ = 0;
    std::set<uint32_t> bad_;
    BadMarkPages badMark_ = BadMarkPages::All;
    std::map<uint32_t, int> erasures_;
};

// An SD card whose files live under a host folder; card paths use "\" from the root.
struct SimSdCard {
    std::string root;                        // host folder
    uint64_t capacity = 1000000000ull;
    int64_t usedSpaceOverride = -1;          // -1: sum of the file sizes
    std::vector<uint8_t> cid = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                0x99, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70};
    int deletePolls = 0;                     // polls answered 7 before a delete ends
    bool renameReplaces = true;
    int refusedRenames = 0;                  // renames answered kRenameRefused next (-1: all)
    bool createFolders = true;
    std::string volumeLabel;                 // non-empty: a label entry first in the root
};

// Firmware image of the simulator's own format (the real images are the maker's): bytes
// 0-7 "SIMFWIMG", 8-9 version, 10 variant, 12-15 date bytes (record bytes 4-7), 16-19 the
// u32 sum of bytes 20 to the end, then a fixed pattern. The simulator accepts an upload
// whose every byte was sent and whose magic and sum match.
std::vector<uint8_t> makeSimFirmwareImage(uint8_t variant, uint16_t version,
                                          const uint8_t date[4], uint32_t length = 0x80200);

// What a simulated programmer is made of.
struct SimProgrammerOptions {
    uint8_t variant = 8;               // byte at internal 0x8010
    std::string partNumber = "B59";    // "947" (type 6), "B59" (type 8) or any text
    uint16_t firmwareVersion = 164;    // major * 100 + minor
    uint8_t date[4] = {15, 20, 3, 20}; // record bytes 4-7 (shown as 20/3/2015)
    bool loaderMode = false;           // mode 1 when true, else application (2)
    bool validFirmwareRecord = true;
};


class SimProgrammer : public SimUsbDevice {
public:
    using Options = SimProgrammerOptions;

    // One recorded transfer (vendor requests and bulk transfers only).
    struct Transfer {
        bool control = true;
        SetupPacket setup;                 // control only
        uint8_t endpoint = 0;              // bulk only
        uint32_t length = 0;               // requested length
        std::vector<uint8_t> dataOut;      // data stage or bulk bytes sent by the host
        std::vector<uint8_t> dataIn;       // bytes answered
        bool failed = false;               // the fault plan failed it
    };

    // A fault on the requests with one code: the first `skip` of them pass, then it applies
    // `times` times (-1: for ever). Bulk faults apply to the bulk transfer that follows
    // the request.
    struct Fault {
        enum class Kind {
            FailControl,   // the control transfer stalls
            FailBulk,      // the bulk transfer after the request fails
            ShortBulk,     // the bulk moves `value` bytes fewer
            ShortReply,    // the IN reply has `value` bytes
            ReplyWord,     // the IN request is answered `value` and not carried out
            BadRecordSum,  // the card-information check is wrong
            BadUploadCheck // the upload status check byte is wrong
        };
        Kind kind;
        uint8_t code;
        uint32_t value = 0;
        int times = 1;
        int skip = 0;      // matching requests let through first
    };

    SimProgrammer();
    explicit SimProgrammer(Options options);
    ~SimProgrammer() override;

    // Cartridges in slots 0 and 1 (null: empty), SD cards in media slots 3 and 4.
    void insertCartridge(uint16_t slot, std::shared_ptr<SimCartridge> cartridge);
    std::shared_ptr<SimCartridge> cartridge(uint16_t slot) const;
    void insertSd(uint16_t slot, std::shared_ptr<SimSdCard> card);

    // How the firmware answers vendor requests and bulk transfers (standard descriptors
    // are always answered): Silent completes none of them (the bus keeps them until they
    // are cancelled or the device goes), Garbage answers IN requests and bulk reads with
    // bytes that mean nothing and carries out nothing, Endless answers every request but
    // never ends a folder listing (find-next repeats the folder's last entry).
    enum class Answering { Normal, Silent, Garbage, Endless };
    void setAnswering(Answering answering);
    // The next count vendor requests and bulk transfers fail as if the device did not
    // respond.
    void failNextTransfers(int count);
    // SD card in media slot 3 or 4 (no card: nothing happens): the volume label entry of
    // its root (empty: none), and how many renames it refuses next (-1: every one).
    void setSdVolumeLabel(uint16_t slot, const std::string& label);
    void refuseSdRenames(uint16_t slot, int count);

    // Fault plan.
    void addFault(Fault fault);
    void clearFaults();
    // Blocks every request with that code until releaseGate() (tests place cancels and
    // pings with it). waitAtGate() waits up to 10 s until a request is held there.
    void setGate(uint8_t code);
    void setGate(tamrin::TamrinCommand command) { setGate(tamrin::codeOf(command)); }
    bool waitAtGate();
    void releaseGate();
    // The upload status replies before the final one (progress, operation, status).
    void setUploadProgressSteps(std::vector<std::array<uint8_t, 3>> steps);

    // Recorder: off from the start (a long write would keep a copy of every byte); a test
    // that reads transfers() switches it on.
    void setRecording(bool on);
    std::vector<Transfer> transfers() const;
    std::vector<Transfer> requests(uint8_t code) const;  // vendor requests with that code
    std::vector<Transfer> requests(tamrin::TamrinCommand command) const { return requests(tamrin::codeOf(command)); }
    int count(uint8_t code) const;
    int count(tamrin::TamrinCommand command) const { return count(tamrin::codeOf(command)); }
    void clearTransfers();

    // State for tests.
    uint32_t mode() const;
    uint16_t firmwareVersion() const;
    std::vector<uint8_t> internalFlash(uint32_t address, uint32_t length) const;
    void setInternalFlash(uint32_t address, const std::vector<uint8_t>& data);
    std::vector<uint8_t> uploadBuffer() const;
    bool internalSectorErased(uint32_t address) const;

    Reply control(const SetupPacket& setup, const std::vector<uint8_t>& dataOut) override;
    Reply bulk(uint8_t endpoint, uint8_t* buffer, uint32_t length) override;

    static constexpr uint32_t kInternalFlashSize = 0x100000;

private:
    // The bulk transfer a request announced, with the fault that applies to it.
    struct Pending {
        bool read = true;
        uint8_t code = 0;
        uint32_t length = 0;
        uint32_t arg = 0;   // the data stage's u32 (address, offset, flag), or the slot
        bool hasFault = false;
        Fault fault{};
    };
    struct FindState {
        std::vector<std::vector<uint8_t>> entries;
        size_t next = 0;
    };
    Reply answer(uint32_t word, bool hasFault, const Fault& fault);
    // A reply of the control channel's modes for a vendor request or bulk transfer; false
    // when the firmware answers normally.
    bool modeReply(bool in, uint32_t length, Reply& reply);
    void record(Transfer&& transfer);
    uint32_t handleIn(uint8_t code, uint16_t value, uint16_t index, bool& known);
    std::vector<uint8_t> produceRead(const Pending& p);
    // The long reads (flash data, SD file data) written straight into the transfer buffer
    // of at least p.length bytes; false for every other request.
    bool placeRead(const Pending& p, uint8_t* out, uint32_t& placed);
    uint32_t consumeWrite(const Pending& p, const uint8_t* data, size_t size);
    bool takeFault(uint8_t code, Fault& fault);
    void writeIdentity();
    std::string hostPath(const std::string& cardPath, bool& ok) const;
    SimSdCard* currentSd() const;
    // The host file of an open handle, opened for one piece (the caller closes it); -1 when no
    // file has the handle or the host file cannot be opened.
    int openFile(int32_t handle, int flags) const;
    SimCartridge* currentCartridge() const { return flashSlot_ < 2 ? cartridges_[flashSlot_].get() : nullptr; }
    std::vector<std::vector<uint8_t>> findEntries(const std::string& pattern, bool& found) const;
    uint32_t startUpload();

    static constexpr size_t kMaxOpenFiles = 8;

    mutable std::mutex lock_;  // guards everything below
    int gateCode_ = -1;
    int failNext_ = 0;
    Answering answering_ = Answering::Normal;
    bool recording_ = false;
    bool hasPending_ = false;
    uint16_t flashSlot_ = 0;
    uint16_t mediaSlot_ = 3;
    uint32_t address_ = 0;
    Pending pending_;
    int32_t selected_ = -1;
    uint32_t lastResult_ = 0;
    uint32_t writeResult_ = 0;
    uint32_t mediaWriteResult_ = 0;
    std::map<int32_t, std::string> files_;  // open SD card files: handle -> host path
    std::shared_ptr<SimCartridge> cartridges_[2];
    std::shared_ptr<SimSdCard> sds_[2];
    std::vector<Fault> faults_;

    std::condition_variable gateChanged_;
    Options options_;
    uint32_t mode_;
    std::vector<uint8_t> internal_;
    std::set<uint32_t> erasedSectors_;
    std::string path_;
    uint32_t createSize_ = 0;
    std::map<uint32_t, FindState> finds_;
    uint32_t nextFind_ = 1;
    std::vector<uint8_t> findData_;
    uint32_t findResult_ = 0;
    std::string deletePath_;
    int deletePollsLeft_ = 0;
    bool deleteActive_ = false;
    std::vector<uint8_t> upload_;
    std::vector<bool> uploaded_;
    bool eraseBeforeUpload_ = false;
    std::vector<std::array<uint8_t, 3>> uploadSteps_;
    std::vector<std::array<uint8_t, 3>> statusQueue_;
    std::vector<Transfer> transfers_;
    uint32_t garbageSeed_ = 0x2545F491u;
    int heldAtGate_ = 0;
};

}  // namespace usbsim
