/*
 * Simulates a USB cartridge programmer with flash slots, SD slots backed by host folders, and its
 * own internal flash. A vendor IN request is carried out at once and answered with a 32-bit word;
 * an OUT request with wIndex 1 or 2 only announces a bulk transfer, which then does the work.
 * Results of bulk work are kept and fetched by later IN requests. One mutex guards the state, so
 * helpers called from control() and bulk() must not lock it again. Tests can hold a request at a
 * gate, inject faults or change how the device answers.
 */
#include "usbsim/SimProgrammer.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "tamrin/TamrinCommands.h"
#include "usbsim/ScriptedDevice.h"

namespace usbsim {

namespace fs = std::filesystem;
using Cmd = tamrin::TamrinCommand;

namespace {

// Each byte is widened before its shift, as shifting a promoted int left by 24 could reach the
// sign bit.
uint32_t u32At(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
// Yields 0 when fewer than four bytes remain at the offset, so a short payload needs no check by
// the caller.
uint32_t u32At(const std::vector<uint8_t>& v, size_t at) { return v.size() < at + 4 ? 0 : u32At(v.data() + at); }
void putU32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}
void putU32(std::vector<uint8_t>& v, size_t at, uint32_t value) { putU32(v.data() + at, value); }
std::vector<uint8_t> u32Bytes(uint32_t value) {
    std::vector<uint8_t> v(4);
    putU32(v, 0, value);
    return v;
}

// Data lengths of the read-shape requests whose length is fixed by the protocol.
constexpr uint32_t kInternalSector = 0x8000;  // the simulator's internal erase unit

}  // namespace

// Builds an image that startUpload() accepts. The 20-byte header holds the magic, the version at
// 8, the variant at 10, the date at 12 and, at 16, the sum of the bytes from 20 on. Shorter
// lengths are raised to 20, which leaves an empty body with sum 0.
std::vector<uint8_t> makeSimFirmwareImage(uint8_t variant, uint16_t version, const uint8_t date[4],
                                          uint32_t length) {
    std::vector<uint8_t> image(std::max<uint32_t>(length, 20));
    const char magic[] = "SIMFWIMG";
    for (int i = 0; i < 8; ++i) image[i] = static_cast<uint8_t>(magic[i]);
    image[8] = static_cast<uint8_t>(version);
    image[9] = static_cast<uint8_t>(version >> 8);
    image[10] = variant;
    image[11] = 4;
    for (int i = 0; i < 4; ++i) image[12 + i] = date[i];
    uint32_t sum = 0;
    for (size_t i = 20; i < image.size(); ++i) {
        // The version shifts the whole pattern, so images of different versions differ. i * 7
        // repeats every 256 bytes, and i >> 9 sets neighbouring 512-byte stretches apart. At i =
        // 20 with version 0x0102, 140 + 258 = 0x18E, stored as 0x8E.
        image[i] = static_cast<uint8_t>((i * 7u + version) ^ (i >> 9));
        sum += image[i];
    }
    putU32(image, 16, sum);
    return image;
}

SimProgrammer::SimProgrammer() : SimProgrammer(Options()) {}

// Mode 1 is the loader and 2 the application. mode_ is computed from options_, so options_ has to
// be declared before it in the class.
SimProgrammer::SimProgrammer(Options options)
    : options_(std::move(options)), mode_(options_.loaderMode ? 1 : 2), internal_(kInternalFlashSize, 0xFF) {
    writeIdentity();
}

// Opens the gate so that a thread still held in control() is woken.
SimProgrammer::~SimProgrammer() { releaseGate(); }

// Gives -1 for an unknown handle as well as for a failed open. The caller closes the descriptor.
int SimProgrammer::openFile(int32_t handle, int flags) const {
    auto it = files_.find(handle);
    return it == files_.end() ? -1 : ::open(it->second.c_str(), flags | O_CLOEXEC);
}

// Stores the part number, firmware record and variant in internal flash, by plain copy, so old
// bits don't matter. It runs in the constructor and again after an accepted upload, then with
// lock_ already held.
void SimProgrammer::writeIdentity() {
    // Part-number record at 0x7000 (pointer at 0x7FF8).
    std::vector<uint8_t> pointer = u32Bytes(0x7000);
    std::copy(pointer.begin(), pointer.end(), internal_.begin() + 0x7FF8);
    std::vector<uint8_t> part(132, 0);
    putU32(part, 4, 30);
    uint32_t word = 0;
    const std::string& text = options_.partNumber;
    // A number is stored as it is; a leading letter goes into bits 16 to 23 above the number after
    // it. "K1234" gives 0x4B0000 | 0x04D2 = 0x4B04D2. The text after the letter must start with a
    // number, or std::stoul throws.
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
        word = static_cast<uint32_t>(std::stoul(text));
    } else if (!text.empty()) {
        word = (static_cast<uint32_t>(static_cast<uint8_t>(text[0])) << 16) |
               static_cast<uint32_t>(text.size() > 1 ? std::stoul(text.substr(1)) : 0);
    }
    putU32(part, 20, word);
    part[24] = 'A';
    part[25] = '0';
    part[26] = '0';
    part[27] = '1';
    std::copy(part.begin(), part.end(), internal_.begin() + 0x7000);
    // Firmware record at 0x8100 (pointer P = 0x810B at 0x800C, record at P - 11), variant.
    std::vector<uint8_t> p = u32Bytes(0x810B);
    std::copy(p.begin(), p.end(), internal_.begin() + 0x800C);
    // Twelve bytes from 0x8100, so the pointer 0x810B addresses the last one. That byte is 0x5A
    // for a valid record and 0x5B otherwise.
    std::vector<uint8_t> rec = {static_cast<uint8_t>(options_.firmwareVersion),
                                static_cast<uint8_t>(options_.firmwareVersion >> 8), 0, 0,
                                options_.date[0], options_.date[1], options_.date[2], options_.date[3],
                                0xFF, 0xFF, 0xA5, static_cast<uint8_t>(options_.validFirmwareRecord ? 0x5A : 0x5B)};
    std::copy(rec.begin(), rec.end(), internal_.begin() + 0x8100);
    std::vector<uint8_t> variant = {options_.variant, 0, 0, 0};
    std::copy(variant.begin(), variant.end(), internal_.begin() + 0x8010);
}

// --- Set-up and inspection -----------------------------------------------------------------

void SimProgrammer::insertCartridge(uint16_t slot, std::shared_ptr<SimCartridge> cartridge) {
    std::lock_guard<std::mutex> guard(lock_);
    // The flash slots are 0 and 1; other numbers are ignored. An empty pointer takes the cartridge
    // out.
    if (slot < 2) cartridges_[slot] = std::move(cartridge);
}

std::shared_ptr<SimCartridge> SimProgrammer::cartridge(uint16_t slot) const {
    std::lock_guard<std::mutex> guard(lock_);
    return slot < 2 ? cartridges_[slot] : nullptr;
}

void SimProgrammer::insertSd(uint16_t slot, std::shared_ptr<SimSdCard> card) {
    std::lock_guard<std::mutex> guard(lock_);
    // SD slots are numbered 3 and 4 on the wire and stored at 0 and 1.
    if (slot == 3 || slot == 4) sds_[slot - 3] = std::move(card);
}

void SimProgrammer::setRecording(bool on) {
    std::lock_guard<std::mutex> guard(lock_);
    recording_ = on;
}

void SimProgrammer::setAnswering(Answering answering) {
    std::lock_guard<std::mutex> guard(lock_);
    answering_ = answering;
    // Drops an announced bulk transfer, so that a request made under the old way of answering
    // isn't completed under the new one.
    hasPending_ = false;
}

// The count is shared by control and bulk transfers, whichever come first. Descriptor requests are
// answered earlier and don't use it up.
void SimProgrammer::failNextTransfers(int count) {
    std::lock_guard<std::mutex> guard(lock_);
    failNext_ = count;
}

void SimProgrammer::setSdVolumeLabel(uint16_t slot, const std::string& label) {
    std::lock_guard<std::mutex> guard(lock_);
    if ((slot == 3 || slot == 4) && sds_[slot - 3]) sds_[slot - 3]->volumeLabel = label;
}

// A positive count is used up one rename at a time; a negative one refuses every rename until it
// is set again.
void SimProgrammer::refuseSdRenames(uint16_t slot, int count) {
    std::lock_guard<std::mutex> guard(lock_);
    if ((slot == 3 || slot == 4) && sds_[slot - 3]) sds_[slot - 3]->refusedRenames = count;
}

// Returns true when the reply is settled without the device logic. Pending failures come before
// the answering mode. Garbage fills IN data but accepts OUT data with success and does nothing
// with it. Endless counts as normal here; it only changes how MediaFindNextFile ends.
bool SimProgrammer::modeReply(bool in, uint32_t length, Reply& reply) {
    if (failNext_ > 0) {
        --failNext_;
        reply.status = kwdm::USBD_STATUS_DEV_NOT_RESPONDING;
        return true;
    }
    switch (answering_) {
        case Answering::Normal:
        case Answering::Endless: return false;
        case Answering::Silent: reply.completion = Completion::Never; return true;
        case Answering::Garbage:
            if (in) {
                reply.data.resize(length);
                for (uint8_t& b : reply.data) {
                    // A linear congruential generator, so the same seed gives the same garbage
                    // again. The byte is taken from bits 23 to 30, as the low bits of such a
                    // generator repeat quickly.
                    garbageSeed_ = garbageSeed_ * 1103515245u + 12345u;
                    b = static_cast<uint8_t>(garbageSeed_ >> 23);
                }
            }
            return true;
    }
    return false;
}

void SimProgrammer::addFault(Fault fault) {
    std::lock_guard<std::mutex> guard(lock_);
    faults_.push_back(fault);
}

void SimProgrammer::clearFaults() {
    std::lock_guard<std::mutex> guard(lock_);
    faults_.clear();
}

// Requests with this code are held in control() from now on. Nothing is notified here; letting a
// held request go is left to releaseGate().
void SimProgrammer::setGate(uint8_t code) {
    std::lock_guard<std::mutex> guard(lock_);
    gateCode_ = code;
}

bool SimProgrammer::waitAtGate() {
    std::unique_lock<std::mutex> guard(lock_);
    // heldAtGate_ is a count, not an event, so a request that arrived before this call is seen
    // too. False means that none was held within ten seconds.
    return gateChanged_.wait_for(guard, std::chrono::seconds(10), [this] { return heldAtGate_ > 0; });
}

void SimProgrammer::releaseGate() {
    std::lock_guard<std::mutex> guard(lock_);
    // -1 stands for no gate. It is set under the lock before the notification, so a woken thread
    // finds its condition fulfilled.
    gateCode_ = -1;
    gateChanged_.notify_all();
}

void SimProgrammer::setUploadProgressSteps(std::vector<std::array<uint8_t, 3>> steps) {
    std::lock_guard<std::mutex> guard(lock_);
    // Each step is the answer to one UploadGetStatus poll. startUpload() copies the steps and adds
    // the final status, so a change here takes effect at the next start.
    uploadSteps_ = std::move(steps);
}

std::vector<SimProgrammer::Transfer> SimProgrammer::transfers() const {
    std::lock_guard<std::mutex> guard(lock_);
    return transfers_;
}

std::vector<SimProgrammer::Transfer> SimProgrammer::requests(uint8_t code) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Transfer> out;
    for (const Transfer& t : transfers_)
        if (t.control && t.setup.bRequest == code) out.push_back(t);
    return out;
}

// Leaves the locking to requests(); taking lock_ here as well would deadlock, since std::mutex is
// not recursive.
int SimProgrammer::count(uint8_t code) const { return static_cast<int>(requests(code).size()); }

void SimProgrammer::clearTransfers() {
    std::lock_guard<std::mutex> guard(lock_);
    transfers_.clear();
}

uint32_t SimProgrammer::mode() const {
    std::lock_guard<std::mutex> guard(lock_);
    return mode_;
}

uint16_t SimProgrammer::firmwareVersion() const {
    std::lock_guard<std::mutex> guard(lock_);
    return options_.firmwareVersion;
}

std::vector<uint8_t> SimProgrammer::internalFlash(uint32_t address, uint32_t length) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (static_cast<uint64_t>(address) + length > internal_.size()) return {};
    return std::vector<uint8_t>(internal_.begin() + address, internal_.begin() + address + length);
}

// Overwrites the bytes directly, so it can set bits that PutBuf could only clear. Data that
// doesn't fit is dropped whole.
void SimProgrammer::setInternalFlash(uint32_t address, const std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> guard(lock_);
    if (static_cast<uint64_t>(address) + data.size() > internal_.size()) return;
    std::copy(data.begin(), data.end(), internal_.begin() + address);
}

std::vector<uint8_t> SimProgrammer::uploadBuffer() const {
    std::lock_guard<std::mutex> guard(lock_);
    return upload_;
}

// Tells whether an erase request has covered this sector, not whether it is blank now: programming
// afterwards doesn't take the mark away. Address 0x9234 is looked up as 0x8000.
bool SimProgrammer::internalSectorErased(uint32_t address) const {
    std::lock_guard<std::mutex> guard(lock_);
    return erasedSectors_.count(address - address % kInternalSector) != 0;
}

// --- The wire ------------------------------------------------------------------------------

bool SimProgrammer::takeFault(uint8_t code, Fault& fault) {
    // Takes the first fault for this code whose skip is used up and whose times is not 0; a
    // negative times never runs out. Later faults still count down their skip. With A (skip 0,
    // times 1) and B (skip 1, times 1), the first request takes A and lowers B's skip to 0, and
    // the second takes B.
    bool found = false;
    for (Fault& f : faults_) {
        if (f.code != code) continue;
        if (f.skip > 0) {
            --f.skip;
            continue;
        }
        if (f.times == 0 || found) continue;
        if (f.times > 0) --f.times;
        fault = f;
        found = true;
    }
    return found;
}

// Turns a result word into the four little-endian reply bytes. ReplyWord replaces the word, and
// ShortReply cuts the bytes to its value, at most 4.
Reply SimProgrammer::answer(uint32_t word, bool hasFault, const Fault& fault) {
    Reply r;
    if (hasFault && fault.kind == Fault::Kind::ReplyWord) word = fault.value;
    r.data = u32Bytes(word);
    if (hasFault && fault.kind == Fault::Kind::ShortReply) r.data.resize(std::min<uint32_t>(fault.value, 4));
    return r;
}

void SimProgrammer::record(Transfer&& transfer) {
    if (recording_) transfers_.push_back(std::move(transfer));
}

// Takes a request through fixed stages: descriptors, gate, answering mode, faults, then the
// request itself. A stage that settles the reply ends the way, so a transfer failed by the mode
// uses up no fault and announces no bulk transfer.
Reply SimProgrammer::control(const SetupPacket& setup, const std::vector<uint8_t>& dataOut) {
    // A standard GET_DESCRIPTOR. It is answered before the lock, the gate and the modes, so a host
    // can enumerate the device even while it is set to be silent or failing.
    if (setup.bmRequestType == 0x80 && setup.bRequest == 6) {
        // Standard descriptors: one interface with bulk IN 0x81 (pipe 0) and bulk OUT 0x02
        // (pipe 1); not recorded.
        Reply r;
        const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
        if (type == kwdm::USB_DEVICE_DESCRIPTOR_TYPE) r.data = ScriptedDevice::standardDeviceDescriptor();
        else if (type == kwdm::USB_CONFIGURATION_DESCRIPTOR_TYPE) r.data = ScriptedDevice::standardConfiguration();
        else if (type == kwdm::USB_STRING_DESCRIPTOR_TYPE && (setup.wValue & 0xFF) == 0) r.data = {4, 3, 0x09, 0x04};
        else r.status = kwdm::USBD_STATUS_STALL_PID;
        return r;
    }
    // A unique_lock, because waiting at the gate has to release the mutex.
    std::unique_lock<std::mutex> guard(lock_);
    // The count is raised before the notification so that waitAtGate() sees it. While this request
    // waits, the mutex is free and other requests, bulk transfers and releaseGate() can go on.
    if (gateCode_ == setup.bRequest) {
        ++heldAtGate_;
        gateChanged_.notify_all();
        gateChanged_.wait(guard, [&] { return gateCode_ != setup.bRequest; });
        --heldAtGate_;
    }
    Transfer t;
    t.control = true;
    t.setup = setup;
    t.length = setup.wLength;
    t.dataOut = dataOut;
    Reply moded;
    if (modeReply(setup.in(), setup.wLength, moded)) {
        t.failed = moded.status != kwdm::USBD_STATUS_SUCCESS;
        t.dataIn = moded.data;
        record(std::move(t));
        return moded;
    }
    Fault fault{};
    const bool hasFault = takeFault(setup.bRequest, fault);
    Reply reply;
    // Bits 5 and 6 of bmRequestType hold the request type, and 0x40 means vendor. 0xC0 & 0x60 =
    // 0x40, so a vendor IN request passes.
    const bool vendor = (setup.bmRequestType & 0x60) == 0x40;
    if (!vendor || (hasFault && fault.kind == Fault::Kind::FailControl)) {
        reply.status = kwdm::USBD_STATUS_STALL_PID;
        t.failed = true;
    } else if (setup.in()) {
        // An IN request (a ping from another thread, say) leaves an announced bulk
        // transfer waiting: the control pipe is not the data pipes.
        bool known = true;
        // An overridden reply stands for a request the firmware refused: nothing is done.
        const bool overridden = hasFault && fault.kind == Fault::Kind::ReplyWord;
        uint32_t word = overridden ? fault.value : handleIn(setup.bRequest, setup.wValue, setup.wIndex, known);
        if (!known) {
            reply.status = kwdm::USBD_STATUS_STALL_PID;
            t.failed = true;
        } else {
            // Adds one to the top byte, where UploadGetStatus puts its check sum, so the check no
            // longer fits the other three bytes.
            if (hasFault && fault.kind == Fault::Kind::BadUploadCheck) word += 1u << 24;
            reply = answer(word, hasFault, fault);
        }
    } else if (setup.wIndex == 1 || setup.wIndex == 2) {
        // Nothing is carried out yet: wValue gives the length, and the payload gives a 32-bit
        // argument or a 16-bit one, otherwise 0. The bytes 00 80 01 00 give 0x18000.
        Pending p;
        p.read = setup.wIndex == 1;
        p.code = setup.bRequest;
        p.length = setup.wValue;
        p.arg = dataOut.size() >= 4 ? u32At(dataOut, 0)
                                    : (dataOut.size() == 2 ? static_cast<uint32_t>(dataOut[0] | (dataOut[1] << 8)) : 0);
        // The fault is used up by the announcement but travels with it, so FailBulk, ShortBulk and
        // BadRecordSum act when the bulk transfer comes.
        p.hasFault = hasFault;
        p.fault = fault;
        // A new announcement replaces one whose bulk transfer never came; there is no queue.
        pending_ = p;
        hasPending_ = true;
    } else {
        reply.status = kwdm::USBD_STATUS_STALL_PID;
        t.failed = true;
    }
    t.dataIn = reply.data;
    record(std::move(t));
    return reply;
}

// True means that the code is one of the two handled here, even if the read failed and placed is
// 0; false sends the caller to produceRead(). out must have room for p.length bytes.
bool SimProgrammer::placeRead(const Pending& p, uint8_t* out, uint32_t& placed) {
    placed = 0;
    switch (static_cast<Cmd>(p.code)) {
        case Cmd::ReadData: {
            SimCartridge* cart = currentCartridge();
            if (!cart || cart->read(address_, out, p.length) != 0) return true;
            // Moves on only after a successful read, so consecutive ReadData requests continue
            // without a new SetAddress.
            address_ += p.length;
            placed = p.length;
            return true;
        }
        case Cmd::MediaReadFile: {
            const int fd = openFile(selected_, O_RDONLY);
            // pread() may return less than asked, so it is repeated until the length is reached.
            // The end of the file or an error stops it, and the reply is then shorter.
            while (fd >= 0 && placed < p.length) {
                const ssize_t got = ::pread(fd, out + placed, p.length - placed, static_cast<off_t>(p.arg) + placed);
                if (got <= 0) break;
                placed += static_cast<uint32_t>(got);
            }
            if (fd >= 0) ::close(fd);
            return true;
        }
        default: return false;
    }
}

// The device works on the transfer's own buffer: a flash or file read is placed in it, a write
// is taken from it, so no piece of a long transfer is copied on the way.
Reply SimProgrammer::bulk(uint8_t endpoint, uint8_t* buffer, uint32_t length) {
    std::lock_guard<std::mutex> guard(lock_);
    const bool in = (endpoint & 0x80) != 0;
    Reply reply;
    // A mode that settles the transfer leaves the announcement in place, so a transfer failed by
    // failNextTransfers() can be repeated without announcing it again.
    if (modeReply(in, length, reply)) {
        // The control channel's mode answered.
    } else if (!hasPending_ || pending_.read != in) {
        // A bulk transfer that no request announced, or one of the other direction, is refused
        // (without a stall, which would halt the pipe until a pipe reset).
        reply.status = kwdm::USBD_STATUS_DEV_NOT_RESPONDING;
    } else {
        // The announcement is spent before the fault is looked at, so a transfer failed by
        // FailBulk has to be announced again.
        hasPending_ = false;
        // A reference is enough: lock_ is held to the end, so no control request can overwrite
        // pending_ meanwhile.
        const Pending& p = pending_;
        const uint32_t cut = p.hasFault && p.fault.kind == Fault::Kind::ShortBulk ? p.fault.value : 0;
        if (p.hasFault && p.fault.kind == Fault::Kind::FailBulk) {
            reply.status = kwdm::USBD_STATUS_DEV_NOT_RESPONDING;
        } else if (in) {
            uint32_t placed = 0;
            // The direct way needs a buffer for the full announced length. Otherwise produceRead()
            // builds the data apart, and it is trimmed to the buffer.
            if (p.length <= length && placeRead(p, buffer, placed)) {
                // With 512 bytes placed and a cut of 100, 412 are reported; a cut larger than the
                // data gives 0. The read position has still moved by the whole length.
                reply.placed = placed - std::min(placed, cut);
            } else {
                reply.data = produceRead(p);
                if (reply.data.size() > length) reply.data.resize(length);
                reply.data.resize(reply.data.size() - std::min<size_t>(reply.data.size(), cut));
            }
        } else {
            // The cut comes off before the device sees the data, so the missing tail is never
            // written. A null buffer counts as no data.
            const size_t size = buffer != nullptr ? length - std::min(length, cut) : 0;
            // The result word is not part of the bulk reply. The host learns it through
            // GetLastResult, GetWriteResult or MediaGetWriteResult.
            consumeWrite(p, buffer, size);
            reply.accepted = static_cast<long>(size);
        }
    }
    if (recording_) {
        Transfer t;
        t.control = false;
        t.endpoint = endpoint;
        t.length = length;
        // Keeps all the bytes the host sent, including those that a ShortBulk fault kept from the
        // device.
        if (!in && buffer != nullptr) t.dataOut.assign(buffer, buffer + length);
        if (reply.placed > 0) t.dataIn.assign(buffer, buffer + reply.placed);
        else t.dataIn = reply.data;
        t.failed = reply.status != kwdm::USBD_STATUS_SUCCESS;
        transfers_.push_back(std::move(t));
    }
    return reply;
}

// --- IN requests ---------------------------------------------------------------------------

SimSdCard* SimProgrammer::currentSd() const {
    return (mediaSlot_ == 3 || mediaSlot_ == 4) ? sds_[mediaSlot_ - 3].get() : nullptr;
}

uint32_t SimProgrammer::handleIn(uint8_t code, uint16_t value, uint16_t index, bool& known) {
    // wValue holds the low half and wIndex the high half: 0x8000 and 0x0012 give 0x00128000. The
    // same word serves as flash address, file handle or find handle.
    const uint32_t address = value | (static_cast<uint32_t>(index) << 16);
    // Refusals are returned as reply words, and the transfer itself succeeds. Only a code missing
    // from this switch clears known, which makes control() stall.
    switch (static_cast<Cmd>(code)) {
        case Cmd::GetLastResult: return lastResult_;
        case Cmd::GetWriteResult: return writeResult_;
        case Cmd::MediaGetWriteResult: return mediaWriteResult_;
        case Cmd::MediaSelectFile: {
            const int32_t h = static_cast<int32_t>(address);
            if (!files_.count(h)) return SimReply::kBadHandle;
            selected_ = h;
            return SimReply::kOk;
        }
        case Cmd::SetAddress: {
            const SimCartridge* cart = currentCartridge();
            if (!cart) return SimReply::kNoCard;
            if (address >= cart->cardSize()) return SimReply::kOutOfRange;
            // Sets the position for ReadData and ReadSpare. A refused address leaves the old one
            // in force.
            address_ = address;
            return SimReply::kOk;
        }
        case Cmd::EraseSectorInternal: {
            if (address >= internal_.size()) return SimReply::kOutOfRange;
            const uint32_t start = address - address % kInternalSector;
            std::fill(internal_.begin() + start, internal_.begin() + start + kInternalSector, 0xFF);
            erasedSectors_.insert(start);
            // Erasing the sector that holds the firmware record lets the next startUpload() accept
            // an older or equal version.
            if (start == 0x8000) eraseBeforeUpload_ = true;
            return SimReply::kOk;
        }
        case Cmd::RunApplication: mode_ = 2; return SimReply::kOk;
        case Cmd::RestartLoader: mode_ = 1; return SimReply::kOk;
        case Cmd::UploadStart: return startUpload();
        case Cmd::UploadGetStatus: {
            // The answer once the queue is empty. Each poll takes one queued step, so the host
            // sees them in order and each of them once.
            std::array<uint8_t, 3> s = {0, 7, 2};
            if (!statusQueue_.empty()) {
                s = statusQueue_.front();
                statusQueue_.erase(statusQueue_.begin());
            }
            // The sum of the three bytes modulo 256 goes into the top byte. For 100, 7, 0 it is
            // 107, so the word is 0x6B000764.
            const uint8_t check = static_cast<uint8_t>(s[0] + s[1] + s[2]);
            return s[0] | (s[1] << 8) | (s[2] << 16) | (static_cast<uint32_t>(check) << 24);
        }
        case Cmd::UploadAbort: statusQueue_.clear(); return SimReply::kOk;
        case Cmd::SetSlot:
            flashSlot_ = value;
                    if (value > 1) return 0;
            // The reply is the technology code, 255 for NOR and 3 for NAND; 0 means that the slot
            // is empty or doesn't exist.
            return cartridges_[value] ? cartridges_[value]->technology() : 0;
        case Cmd::SlotInit: return value < 2 && cartridges_[value] ? SimReply::kOk : SimReply::kEmptySlot;
        case Cmd::FinishWrite: return SimReply::kOk;
        case Cmd::EraseSector: {
            SimCartridge* cart = currentCartridge();
            return cart ? cart->erase(address) : SimReply::kNoCard;
        }
        case Cmd::MediaInitSession:
        case Cmd::MediaDetect: return currentSd() ? SimReply::kOk : SimReply::kNoCard;
        case Cmd::MediaSetSlot:
            if (value != 3 && value != 4) return SimReply::kBadSlot;
            mediaSlot_ = value;
            return SimReply::kOk;
        case Cmd::MediaOpenChartHeader: {
            bool ok = false;
            // Works on the path of the last MediaSetPath, as MediaOpen does, so the path has to be
            // sent first.
            const std::string host = hostPath(path_, ok);
            return ok && fs::is_regular_file(host) ? SimReply::kOk : SimReply::kMissing;
        }
        case Cmd::MediaCloseChartHeader: return SimReply::kOk;
        case Cmd::MediaOpen: {
            const SimSdCard* sd = currentSd();
            bool ok = false;
            const std::string host = hostPath(path_, ok);
            if (!sd || !ok) return static_cast<uint32_t>(SimReply::kHandleMissing);
            if (files_.size() >= kMaxOpenFiles) return static_cast<uint32_t>(SimReply::kHandleTooMany);
            std::error_code ec;
            // Value 2 creates the file, or empties an existing one, at once on the host; any other
            // value needs an existing file. The stream closes again here, and each later read or
            // write opens the file anew through openFile().
            if (value == 2) {
                const fs::path parent = fs::path(host).parent_path();
                if (!fs::is_directory(parent)) {
                    if (!sd->createFolders) return static_cast<uint32_t>(SimReply::kHandleNoFolder);
                    fs::create_directories(parent, ec);
                }
                std::ofstream create(host, std::ios::binary | std::ios::trunc);
                if (!create) return static_cast<uint32_t>(SimReply::kHandleNoFolder);
            } else if (!fs::is_regular_file(host)) {
                return static_cast<uint32_t>(SimReply::kHandleMissing);
            }
            int32_t handle = 1;  // the lowest free one
            while (files_.count(handle)) ++handle;
            files_[handle] = host;
            return static_cast<uint32_t>(handle);
        }
        case Cmd::MediaCloseFile: {
            const int32_t h = static_cast<int32_t>(address);
            if (!files_.erase(h)) return SimReply::kBadHandle;
            // Handles are used again, so a stale selection could otherwise point to the next file
            // opened under the same number.
            if (selected_ == h) selected_ = -1;
            return SimReply::kOk;
        }
        case Cmd::Attach: return mode_ == 2 ? SimReply::kOk : SimReply::kBadSlot;
        case Cmd::MediaDeleteFile: {
            // Value 1 starts a deletion and other values poll it. The path is copied, so a later
            // MediaSetPath doesn't change the target. The file goes away in the poll that finds no
            // polls left: with deletePolls 2, two polls answer kDeleteRunning and the third
            // deletes.
            if (value == 1) {
                deletePath_ = path_;
                deleteActive_ = true;
                const SimSdCard* sd = currentSd();
                deletePollsLeft_ = sd ? sd->deletePolls : 0;
                return SimReply::kOk;
            }
            // A poll with no deletion under way reports success.
            if (!deleteActive_) return SimReply::kOk;
            if (deletePollsLeft_ > 0) {
                --deletePollsLeft_;
                return SimReply::kDeleteRunning;
            }
            deleteActive_ = false;
            bool ok = false;
            const std::string host = hostPath(deletePath_, ok);
            std::error_code ec;
            if (!ok || !fs::exists(host) || !fs::remove(host, ec)) return SimReply::kMissing;
            return SimReply::kOk;
        }
        case Cmd::MediaFindNextFile: {
            auto it = finds_.find(address);
            if (it == finds_.end()) return SimReply::kBadHandle;
            // The entry is only stored here; the host fetches it with a MediaFindFirstFile read
            // whose argument is not 1. At the end, Endless repeats the last entry for ever. back()
            // is valid because a find is only kept when it has entries.
            if (it->second.next >= it->second.entries.size()) {
                if (answering_ == Answering::Endless) {
                    findData_ = it->second.entries.back();
                    findResult_ = SimReply::kOk;
                    return SimReply::kOk;
                }
                findResult_ = SimReply::kNoMoreFiles;
                return findResult_;
            }
            findData_ = it->second.entries[it->second.next++];
            findResult_ = SimReply::kOk;
            return SimReply::kOk;
        }
        case Cmd::MediaFindClose: return finds_.erase(address) ? SimReply::kOk : SimReply::kBadHandle;
        default: known = false; return 0;
    }
}

// Judges the uploaded image. Once there is any upload the reply is kOk, and the verdict comes in
// the last queued status step: 0 accepted, 1 version not newer, 2 not a valid image.
uint32_t SimProgrammer::startUpload() {
    if (upload_.empty()) return SimReply::kNothingUploaded;
    // Every byte of the buffer must have been sent. UploadSendBlock makes the buffer at least
    // 0x80200 bytes long, so a shorter image or one with a gap is invalid.
    bool valid = upload_.size() >= 20 && std::all_of(uploaded_.begin(), uploaded_.end(), [](bool b) { return b; }) &&
                 std::equal(upload_.begin(), upload_.begin() + 8, "SIMFWIMG");
    if (valid) {
        uint32_t sum = 0;
        for (size_t i = 20; i < upload_.size(); ++i) sum += upload_[i];
        valid = sum == u32At(upload_, 16);
    }
    uint8_t status = 2;
    if (valid) {
        const uint16_t version = static_cast<uint16_t>(upload_[8] | (upload_[9] << 8));
        // An equal version counts as not newer, unless the sector at 0x8000 was erased since the
        // last start.
        if (!eraseBeforeUpload_ && version <= options_.firmwareVersion) {
            status = 1;
        } else {
            status = 0;
            options_.firmwareVersion = version;
            options_.variant = upload_[10];
            for (int i = 0; i < 4; ++i) options_.date[i] = upload_[12 + i];
            options_.validFirmwareRecord = true;
            // Only the identity records follow the new options; the image body is not copied into
            // internal flash.
            writeIdentity();
        }
    }
    // Replaces steps left over from an earlier upload, so the polls start with this one.
    statusQueue_ = uploadSteps_;
    statusQueue_.push_back({100, 7, status});
    eraseBeforeUpload_ = false;  // the upload stays readable until the next one begins
    return SimReply::kOk;
}

// --- Read and write shapes ------------------------------------------------------------------

std::vector<uint8_t> SimProgrammer::produceRead(const Pending& p) {
    std::vector<uint8_t> out;
    SimCartridge* cart = currentCartridge();
    switch (static_cast<Cmd>(p.code)) {
        case Cmd::GetBlockInternal:
            // An empty answer, with lastResult_ left as it was, when the range passes the end of
            // internal flash.
            if (static_cast<uint64_t>(p.arg) + p.length > internal_.size()) return {};
            lastResult_ = 0;
            return std::vector<uint8_t>(internal_.begin() + p.arg, internal_.begin() + p.arg + p.length);
        case Cmd::ReadModeBlock: {
            out.assign(12, 0);
            // The loader gives its nine letters and three zero bytes; the application gives twelve
            // zeros.
            if (mode_ == 1) {
                const char text[] = "SIMLOADER";
                std::copy(text, text + 9, out.begin());
            }
            return out;
        }
        case Cmd::ReadCardInfo: {
            out.assign(64, 0);
            const uint32_t slot = p.arg & 0xFFFF;
            if (slot < 2 && cartridges_[slot]) {
                std::vector<uint8_t> rec = cartridges_[slot]->record();
                std::copy(rec.begin(), rec.end(), out.begin());
            }
            // The sum covers the 26 record bytes and is stored at 60. An empty slot gives all
            // zeros, for which the sum 0 is right too.
            uint32_t sum = 0;
            for (int i = 0; i < 26; ++i) sum += out[i];
            if (p.hasFault && p.fault.kind == Fault::Kind::BadRecordSum) sum += 1;
            putU32(out, 60, sum);
            return out;
        }
        case Cmd::ReadData:
        case Cmd::MediaReadFile: {
            // Only when the bulk transfer asks for less than the request announced.
            out.assign(p.length, 0);
            uint32_t placed = 0;
            // Reads the whole announced length and moves address_ by it, even though bulk() then
            // trims the data to the smaller buffer.
            placeRead(p, out.data(), placed);
            out.resize(placed);
            return out;
        }
        case Cmd::ReadSpare: return cart ? cart->spare(address_) : std::vector<uint8_t>(16, 0xFF);
        case Cmd::MediaReadChartFileHeader: {
            out.assign(1024, 0);
            bool ok = false;
            std::ifstream in(hostPath(path_, ok), std::ios::binary);
            // A file shorter than 1024 bytes leaves the rest as zeros; a missing one gives only
            // zeros.
            if (ok && in) in.read(reinterpret_cast<char*>(out.data()), 1024);
            return out;
        }
        case Cmd::MediaGetFileInfo: {
            out.assign(12, 0);
            bool ok = false;
            const std::string host = hostPath(path_, ok);
            std::error_code ec;
            if (ok && fs::is_regular_file(host)) {
                // Only the size at offset 8 is filled in, as 32 bits. A missing file leaves it 0,
                // and lastResult_ tells that apart from an empty file.
                putU32(out, 8, static_cast<uint32_t>(fs::file_size(host, ec)));
                lastResult_ = 0;
            } else {
                lastResult_ = SimReply::kMissing;
            }
            return out;
        }
        case Cmd::MediaGetSize:
        case Cmd::MediaReadUsedSpace: {
            SimSdCard* sd = currentSd();
            out.assign(8, 0);
            if (!sd) {
                lastResult_ = SimReply::kNoCard;
                return out;
            }
            uint64_t value = sd->capacity;
            if (p.code == tamrin::codeOf(Cmd::MediaReadUsedSpace)) {
                value = 0;
                // A negative override means that the sizes of all regular files below the card's
                // root are added up.
                if (sd->usedSpaceOverride >= 0) {
                    value = static_cast<uint64_t>(sd->usedSpaceOverride);
                } else {
                    std::error_code ec;
                    for (auto& e : fs::recursive_directory_iterator(sd->root, ec))
                        if (e.is_regular_file(ec)) value += e.file_size(ec);
                }
            }
            putU32(out, 0, static_cast<uint32_t>(value));
            putU32(out, 4, static_cast<uint32_t>(value >> 32));
            lastResult_ = 0;
            return out;
        }
        case Cmd::MediaReadCid: {
            SimSdCard* sd = currentSd();
            lastResult_ = sd ? SimReply::kOk : SimReply::kNoCard;
            return sd ? sd->cid : std::vector<uint8_t>(16, 0);
        }
        case Cmd::MediaFindFirstFile:
            // Argument 1 starts a search for path_ and returns a handle followed by the first
            // entry, 4 + 318 = 322 bytes. Any other argument collects the entry that the last
            // MediaFindNextFile stored.
            if (p.arg == 1) {
                out.assign(322, 0);
                bool found = false;
                std::vector<std::vector<uint8_t>> entries = findEntries(path_, found);
                if (!found || entries.empty()) {
                    lastResult_ = SimReply::kMissing;
                    return out;
                }
                const uint32_t handle = nextFind_++;
                FindState state;
                state.entries = std::move(entries);
                // Entry 0 goes out with this reply, so MediaFindNextFile continues at 1.
                state.next = 1;
                std::copy(state.entries[0].begin(), state.entries[0].end(), out.begin() + 4);
                finds_[handle] = std::move(state);
                putU32(out, 0, handle);
                lastResult_ = 0;
                return out;
            }
            lastResult_ = findResult_;
            out = findData_;
            // Before any MediaFindNextFile has stored an entry, this still gives a full-sized one
            // padded with zeros.
            out.resize(318, 0);
            return out;
        default: return {};
    }
}

uint32_t SimProgrammer::consumeWrite(const Pending& p, const uint8_t* data, size_t size) {
    // bulk() passes size 0 with a null buffer; end then equals data, and the searches below see an
    // empty range.
    const uint8_t* const end = size != 0 ? data + size : data;
    switch (static_cast<Cmd>(p.code)) {
        case Cmd::PutBuf:
            if (static_cast<uint64_t>(p.arg) + size > internal_.size()) return SimReply::kOutOfRange;
            // Like real flash, this only clears bits: 0xF0 with data 0x3C becomes 0x30. No error
            // is reported for bits that would have to be set.
            for (size_t i = 0; i < size; ++i) internal_[p.arg + i] &= data[i];
            lastResult_ = 0;
            return 0;
        case Cmd::UploadSendBlock: {
            if (mode_ != 1) return SimReply::kBadSlot;
            const size_t last = static_cast<size_t>(p.arg) + size;
            // A block at offset 0 begins a new upload and forgets the old one, so it has to be
            // sent first.
            if (p.arg == 0) {
                upload_.clear();
                uploaded_.clear();
            }
            if (last > upload_.size()) {
                // Data and flags grow together, so each byte has its own flag; the new ones stay
                // false until a block covers them.
                upload_.resize(std::max<size_t>(last, 0x80200), 0);
                uploaded_.resize(upload_.size(), false);
            }
            std::copy(data, end, upload_.begin() + p.arg);
            std::fill(uploaded_.begin() + p.arg, uploaded_.begin() + last, true);
            return 0;
        }
        case Cmd::WriteBuf: {
            SimCartridge* cart = currentCartridge();
            writeResult_ = cart ? cart->program(p.arg, data, static_cast<uint32_t>(size))
                                : SimReply::kNoCard;
            // Fewer bytes than announced is an error even if those that came were programmed. An
            // earlier error is kept.
            if (size != p.length && writeResult_ == 0) writeResult_ = SimReply::kOutOfRange;
            return writeResult_;
        }
        case Cmd::MediaSetPath: {
            auto nul = std::find(data, end, 0);
            path_.assign(data, nul);
            lastResult_ = 0;
            return 0;
        }
        case Cmd::MediaCreateInfo: createSize_ = size >= 12 ? u32At(std::vector<uint8_t>(data + 8, end), 0) : 0; return 0;
        case Cmd::MediaWriteFile: {
            if (!files_.count(selected_)) {
                mediaWriteResult_ = SimReply::kBadHandle;
                return mediaWriteResult_;
            }
            // The argument is the file offset, and pwrite() is repeated after a partial write. A
            // failed open leaves written at 0.
            const int fd = openFile(selected_, O_WRONLY);
            size_t written = 0;
            while (fd >= 0 && written < size) {
                const ssize_t n = ::pwrite(fd, data + written, size - written, static_cast<off_t>(p.arg) + written);
                if (n <= 0) break;
                written += static_cast<size_t>(n);
            }
            if (fd >= 0) ::close(fd);
            // The descriptor is closed already; its value only tells whether the open worked. A
            // failed open and an incomplete write both report kCardFull.
            mediaWriteResult_ = fd >= 0 && written == size ? SimReply::kOk : SimReply::kCardFull;
            return mediaWriteResult_;
        }
        case Cmd::MediaRenameFile: {
            // The data holds two names, each ended by a zero byte. If the second is missing, it
            // comes out empty, hostPath() refuses it and the result is kMissing.
            auto nul = std::find(data, end, 0);
            const std::string from(data, nul);
            const std::string to(nul == end ? nul : nul + 1, std::find(nul == end ? nul : nul + 1, end, 0));
            bool ok1 = false, ok2 = false;
            const std::string a = hostPath(from, ok1), b = hostPath(to, ok2);
            SimSdCard* sd = currentSd();
            std::error_code ec;
            if (!ok1 || !ok2 || !sd || !fs::exists(a)) {
                lastResult_ = SimReply::kMissing;
            } else if (sd->refusedRenames != 0) {
                // Checked after the source is known to exist, so a missing file doesn't use up a
                // refusal.
                if (sd->refusedRenames > 0) --sd->refusedRenames;
                lastResult_ = SimReply::kRenameRefused;
            } else if (fs::exists(b) && !sd->renameReplaces) {
                lastResult_ = SimReply::kTargetExists;
            } else {
                fs::rename(a, b, ec);
                lastResult_ = ec ? SimReply::kMissing : SimReply::kOk;
            }
            return lastResult_;
        }
        default: return 0;
    }
}

// --- SD card paths and finds ----------------------------------------------------------------

std::string SimProgrammer::hostPath(const std::string& cardPath, bool& ok) const {
    // Maps a card path to one below the card's root folder: \A\B gives root/A/B, and a single
    // backslash gives the root itself. Empty pieces are skipped. Callers must look at ok, because
    // a refused path comes back as an empty string.
    ok = false;
    SimSdCard* sd = currentSd();
    if (!sd || cardPath.empty() || cardPath[0] != '\\') return std::string();
    std::string host = sd->root;
    size_t start = 1;
    while (start <= cardPath.size()) {
        size_t end = cardPath.find('\\', start);
        if (end == std::string::npos) end = cardPath.size();
        const std::string piece = cardPath.substr(start, end - start);
        // Such a piece would mean something else on the host, where .. climbs out of the folder
        // and / separates names.
        if (piece == "." || piece == ".." || piece.find('/') != std::string::npos) return std::string();
        if (!piece.empty()) host += "/" + piece;
        start = end + 1;
    }
    ok = true;
    return host;
}

// Lists what a card path matches, one 318-byte record for each entry. With a wildcard it is the
// folder's content, otherwise the one file or folder named. The caller has to test for an empty
// list as well as found, as an empty root folder without a label is found but has no entries.
std::vector<std::vector<uint8_t>> SimProgrammer::findEntries(const std::string& pattern, bool& found) const {
    found = false;
    std::vector<std::vector<uint8_t>> entries;
    SimSdCard* sd = currentSd();
    if (!sd) return entries;
    // The offsets follow the Windows WIN32_FIND_DATAA structure: attributes at 0, size at 28 and
    // 32 with the high half first, name at 44 and short name at 304. The limits of 259 and 13
    // characters leave a zero at the end of each name field.
    auto entry = [](const std::string& name, uint32_t attributes, uint64_t size) {
        std::vector<uint8_t> e(318, 0);
        putU32(e, 0, attributes);
        putU32(e, 28, static_cast<uint32_t>(size >> 32));
        putU32(e, 32, static_cast<uint32_t>(size));
        std::copy_n(name.begin(), std::min<size_t>(name.size(), 259), e.begin() + 44);
        std::copy_n(name.begin(), std::min<size_t>(name.size(), 13), e.begin() + 304);
        return e;
    };
    std::string folder = pattern;
    bool wildcard = false;
    // \MUSIC\*.* becomes \MUSIC, and \* becomes an empty string, which is turned into the root
    // below. Other patterns are taken as plain names.
    for (const char* tail : {"\\*.*", "\\*"}) {
        const std::string t(tail);
        if (folder.size() >= t.size() && folder.compare(folder.size() - t.size(), t.size(), t) == 0) {
            folder.erase(folder.size() - t.size());
            wildcard = true;
            break;
        }
    }
    bool ok = false;
    const std::string host = hostPath(folder.empty() ? "\\" : folder, ok);
    if (!ok) return entries;
    std::error_code ec;
    if (!wildcard) {
        // The root has no entry of its own, so asking for it without a wildcard finds nothing.
        if (!fs::exists(host, ec) || folder.empty() || folder == "\\") return entries;
        const bool dir = fs::is_directory(host, ec);
        entries.push_back(entry(fs::path(host).filename().string(), dir ? 0x10 : 0x20, dir ? 0 : fs::file_size(host, ec)));
        found = true;
        return entries;
    }
    if (!fs::is_directory(host, ec)) return entries;
    const bool root = folder.empty() || folder == "\\";
    // In the attributes, 0x08 marks a volume label, 0x10 a folder and 0x20 an ordinary file. The
    // label appears only in the root, and the dot entries only in subfolders.
    if (root && !sd->volumeLabel.empty()) entries.push_back(entry(sd->volumeLabel, 0x08, 0));
    if (!root) {
        entries.push_back(entry(".", 0x10, 0));
        entries.push_back(entry("..", 0x10, 0));
    }
    std::vector<fs::directory_entry> children;
    for (auto& e : fs::directory_iterator(host, ec)) children.push_back(e);
    // directory_iterator gives no fixed order, so sorting makes the listing the same on each host.
    std::sort(children.begin(), children.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    for (auto& e : children) {
        const bool dir = e.is_directory(ec);
        entries.push_back(entry(e.path().filename().string(), dir ? 0x10 : 0x20, dir ? 0 : e.file_size(ec)));
    }
    found = true;
    return entries;
}

}  // namespace usbsim
