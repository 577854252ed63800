// Write, verify and checksum of the programmer through the whole chain (the operation
// handlers, the command layer, the device-I/O stand-ins, the driver and the simulated USB
// bus) against the time a real programmer's transfers take. One image, on a NOR cartridge, a
// NAND cartridge and the SD card; each chain run is followed by a direct run of the same work
// on the simulated medium, so that what the chain adds per 32 KiB piece is the difference.
// That is compared with a modelled device time: a USB 2.0 programmer moves a 32 KiB piece in
// about 800 us (about 40 MiB/s at the bus's usable rate), so the share the chain adds on a
// real device is chain cost / 800 us.
//
// Direct runs: the write reads the image from its file in 32 KiB pieces and programs them
// into the cartridge (or writes them to the SD card's file); the verify reads both and
// compares; the checksum reads the card and sums with the plug-in's own checksummer (an SD
// card file as the programmer serves it: its header apart, then the pieces after it).
//
// KORDO_BENCH_MB    image size in MiB (default 64)
// KORDO_BENCH_RUNS  runs of each operation (default 3)
// KORDO_BENCH_DIR   folder for the image and the SD card (default /tmp)
// KORDO_BENCH_MEDIA media to run, a list of NOR, NAND and SD (default all three)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "Common/KorbChecksummer.h"
#include "Common/PageBuffer.h"
#include "Common/RequestListener.h"
#include "Common/TamrinDevice.h"
#include "Common/TamrinDeviceLib.h"
#include "Drovane/DrovaneContext.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Drovane/SlotInfo.h"
#include "EnvNumber.h"
#include "FinalWaiter.h"
#include "Kavel/EventManager.h"
#include "kordox64/Kordox64.h"
#include "usbsim/KordoUsbSim.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t PIECE = 32768;
constexpr std::uint32_t NAND_BLOCK = 131072;
// A USB 2.0 programmer's time for one 32 KiB piece on the wire.
constexpr double DEVICE_US_PER_PIECE = 800;


using BenchSupport::BenchListener;
using BenchSupport::envNumber;
using BenchSupport::FinalWaiter;

// A chart image whose header checksum covers all of it.
void writeImage(const std::string& path, std::uint32_t size) {
    if (size < 16) std::abort();  // the header alone is 14 bytes
    std::vector<unsigned char> bytes(size);
    std::uint32_t x = 12345;
    for (auto& b : bytes) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
    for (int i = 0; i < 4; ++i) bytes[10 + i] = static_cast<unsigned char>(size >> (8 * i));
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < size; ++i)
        if (i < 6 || i > 9) sum += bytes[i];
    for (int i = 0; i < 4; ++i) bytes[6 + i] = static_cast<unsigned char>(sum >> (8 * i));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), size);
}

class Bench {
public:
    Bench() {
        std::string pattern = std::string(std::getenv("KORDO_BENCH_DIR") ? std::getenv("KORDO_BENCH_DIR") : "/tmp") +
                              "/tamrin-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        base_ = pattern;
        size_ = static_cast<std::uint32_t>(envNumber("KORDO_BENCH_MB", 64) << 20);
        fs::create_directories(base_ + "/downloads/CC1");
        fs::create_directories(sdRoot() + "/CHARTS");
        writeImage(image(), size_);

        Drovane::DrovaneSettings settings;
        settings.init("", "", "", "windows", "", "", "", "", base_, base_ + "/downloads", "", "", "",
                      false, "", Drovane::AppInformation());
        auto& context = Drovane::DrovaneContext::instance();
        context.acquire();
        context.setSettings(settings);
        context.release();

        listener_ = std::make_unique<BenchListener>(&manager_);
        for (const char* tag : {"WriteCard", "VerifyCard", "ChecksumCard"})
            manager_.addEventListener(tag, &waiter_);

        machine_ = std::make_unique<usbsim::ProgrammerMachine>(&kordox64::DriverEntry);
        programmer_ = std::make_shared<usbsim::SimProgrammer>();
        const std::uint32_t norSize = (size_ + 0xFFFF) & ~0xFFFFu;
        nor_ = usbsim::SimCartridge::nor(norSize, 0x89A2, 0);
        // The table takes block 0; the image starts at block 1.
        nand_ = usbsim::SimCartridge::nand(norSize + 2 * NAND_BLOCK, NAND_BLOCK, 2048, {});
        nand_->writeFactoryTable(1);
        programmer_->insertCartridge(0, nor_);
        programmer_->insertCartridge(1, nand_);
        auto sd = std::make_shared<usbsim::SimSdCard>();
        sd->root = sdRoot();
        sd->capacity = 1ull << 40;
        programmer_->insertSd(3, sd);
        if (!machine_->plug(0, programmer_)) std::abort();
        auto lib = std::make_unique<KordoPlugin::TamrinDeviceLib>();
        if (!lib->openDevice(0) || lib->zelAttach() != 0) std::abort();
        device_ = std::make_shared<KordoPlugin::TamrinDevice>(std::move(lib));
    }

    ~Bench() {
        device_.reset();
        machine_.reset();
        manager_.removeEventListener(&waiter_);
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    std::uint32_t size() const { return size_; }
    std::string image() const { return base_ + "/downloads/CC1/image.korb"; }
    std::string sdRoot() const { return base_ + "/sd"; }
    std::string sdFile() const { return sdRoot() + "/CHARTS/image.korb"; }

    // The cartridge of a flash slot (null for the SD card) and where its image starts.
    usbsim::SimCartridge* cartridge(const std::string& slot) const {
        if (slot == Drovane::SlotInfo::SLOT_NAME_TQC) return nor_.get();
        if (slot == Drovane::SlotInfo::SLOT_NAME_FP) return nand_.get();
        return nullptr;
    }
    static std::uint32_t start(const std::string& slot) {
        return slot == Drovane::SlotInfo::SLOT_NAME_FP ? NAND_BLOCK : 0;
    }

    // Makes the medium blank again (not timed).
    void blank(const std::string& slot) {
        usbsim::SimCartridge* card = cartridge(slot);
        if (card == nullptr) {
            fs::remove(sdFile());
            return;
        }
        for (std::uint32_t at = start(slot); at < card->cardSize(); at += card == nor_.get() ? 0x10000 : NAND_BLOCK)
            card->erase(at);
    }

    bool run(KordoPlugin::OperationCode code, Kavel::Event& request) {
        waiter_.reset();
        device_->executeOperation(code, "bench", request, listener_.get());
        const bool ok = waiter_.wait();
        // The run ends when the operation's run has finished on its handler's thread (the
        // next start waits for it anyway), so none of its work is left to be counted in the
        // next timed run.
        device_->stopAndJoin();
        return ok;
    }

private:
    std::string base_;
    std::uint32_t size_ = 0;
    Kavel::PriorityEventManager manager_{false};
    FinalWaiter waiter_;
    std::unique_ptr<BenchListener> listener_;
    std::unique_ptr<usbsim::ProgrammerMachine> machine_;
    std::shared_ptr<usbsim::SimProgrammer> programmer_;
    std::shared_ptr<usbsim::SimCartridge> nor_, nand_;
    std::shared_ptr<KordoPlugin::TamrinDevice> device_;
};

std::string destination(const std::string& slot) {
    return slot == Drovane::SlotInfo::SLOT_NAME_SD ? "CHARTS/image.korb" : "image.korb";
}

bool chainWrite(Bench& bench, const std::string& slot) {
    Drovane::Files2Write list;
    list.setSlot(slot);
    list.setCartridgeCode("CC1");
    list.addFile("image.korb", destination(slot));
    Drovane::Requests::WriteCard request;
    request.setFiles2Write(list);
    return bench.run(KordoPlugin::OPERATION_WRITE, request);
}

bool chainVerify(Bench& bench, const std::string& slot) {
    Drovane::Files2Verify list;
    list.setSlot(slot);
    list.setCartridgeCode("CC1");
    list.addFile(0, "image.korb", destination(slot));
    Drovane::Requests::VerifyCard request;
    request.setSlot(slot);
    request.setFiles2Verify(list);
    return bench.run(KordoPlugin::OPERATION_VERIFY, request);
}

bool chainChecksum(Bench& bench, const std::string& slot) {
    Drovane::Files2Checksum list;
    list.setSlot(slot);
    if (slot == Drovane::SlotInfo::SLOT_NAME_SD) list.addFile(destination(slot), 0);
    Drovane::Requests::ChecksumCard request;
    request.setFiles2Checksum(list);
    return bench.run(KordoPlugin::OPERATION_CHECKSUM, request);
}

// Reads the image file piece by piece and hands each piece to use (offset, bytes, length).
void eachImagePiece(Bench& bench, const std::function<bool(std::uint32_t, const unsigned char*, std::uint32_t)>& use,
                    bool& ok) {
    std::ifstream in(bench.image(), std::ios::binary);
    KordoPlugin::PageBuffer piece(PIECE);
    for (std::uint32_t at = 0; ok && at < bench.size(); at += PIECE) {
        const std::uint32_t length = std::min(PIECE, bench.size() - at);
        in.read(reinterpret_cast<char*>(piece.data()), length);
        ok = in && use(at, piece.data(), length);
    }
}

bool directWrite(Bench& bench, const std::string& slot) {
    bool ok = true;
    usbsim::SimCartridge* card = bench.cartridge(slot);
    if (card == nullptr) {
        std::ofstream out(bench.sdFile(), std::ios::binary);
        eachImagePiece(bench, [&](std::uint32_t, const unsigned char* data, std::uint32_t length) {
            return static_cast<bool>(out.write(reinterpret_cast<const char*>(data), length));
        }, ok);
        out.close();
        return ok && out;
    }
    const std::uint32_t start = Bench::start(slot);
    eachImagePiece(bench, [&](std::uint32_t at, const unsigned char* data, std::uint32_t length) {
        return card->program(start + at, data, length) == 0;
    }, ok);
    return ok;
}

bool directVerify(Bench& bench, const std::string& slot) {
    bool ok = true;
    usbsim::SimCartridge* card = bench.cartridge(slot);
    std::ifstream sd;
    if (card == nullptr) sd.open(bench.sdFile(), std::ios::binary);
    KordoPlugin::PageBuffer back(PIECE);
    const std::uint32_t start = Bench::start(slot);
    eachImagePiece(bench, [&](std::uint32_t at, const unsigned char* data, std::uint32_t length) {
        if (card == nullptr) {
            if (!sd.read(reinterpret_cast<char*>(back.data()), length)) return false;
        } else if (card->read(start + at, back.data(), length) != 0) {
            return false;
        }
        return std::memcmp(back.data(), data, length) == 0;
    }, ok);
    return ok;
}

// Reads length bytes at offset, as the simulated programmer serves a file piece.
bool readAt(int fd, unsigned char* into, std::uint32_t length, std::uint32_t offset) {
    std::uint32_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(fd, into + done, length - done, static_cast<off_t>(offset) + done);
        if (got <= 0) return false;
        done += static_cast<std::uint32_t>(got);
    }
    return true;
}

bool directChecksum(Bench& bench, const std::string& slot) {
    usbsim::SimCartridge* card = bench.cartridge(slot);
    KordoPlugin::PageBuffer piece(PIECE);
    KordoPlugin::KorbChecksummer checksummer;
    std::uint32_t at = 0;
    int sd = -1;
    if (card == nullptr) {
        // A file on the SD card is read as the programmer serves it to the checksum: its
        // chart header by itself, then the pieces that follow the header.
        sd = ::open(bench.sdFile().c_str(), O_RDONLY | O_CLOEXEC);
        const std::uint32_t header = KordoPlugin::TamrinDeviceLib::CHART_HEADER_SIZE;
        if (sd < 0 || !readAt(sd, piece.data(), header, 0)) {
            if (sd >= 0) ::close(sd);
            return false;
        }
        checksummer.updateChecksum(piece.data(), header, 0);
        at = header;
    }
    bool ok = true;
    for (; ok && at < bench.size(); at += PIECE) {
        const std::uint32_t length = std::min(PIECE, bench.size() - at);
        ok = card == nullptr ? readAt(sd, piece.data(), length, at)
                             : card->read(Bench::start(slot) + at, piece.data(), length) == 0;
        if (ok) checksummer.updateChecksum(piece.data(), length, at);
    }
    if (sd >= 0) ::close(sd);
    return ok && checksummer.matches();
}

// Wall time of one run.
double timed(const std::function<bool()>& work, bool& ok) {
    const auto begin = std::chrono::steady_clock::now();
    ok = work() && ok;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main() {
    Bench bench;
    const int runs = static_cast<int>(std::max<std::uint64_t>(1, envNumber("KORDO_BENCH_RUNS", 3)));
    using Operation = bool (*)(Bench&, const std::string&);
    struct Row {
        const char* medium;
        std::string slot;
        const char* operation;
        Operation chain, direct;
        std::vector<double> chainTimes, directTimes;
    };
    std::vector<Row> rows;
    const std::string media = std::getenv("KORDO_BENCH_MEDIA") ? std::getenv("KORDO_BENCH_MEDIA") : "NOR,NAND,SD";
    for (const auto& medium : {std::make_pair("NOR", Drovane::SlotInfo::SLOT_NAME_TQC),
                               std::make_pair("NAND", Drovane::SlotInfo::SLOT_NAME_FP),
                               std::make_pair("SD", Drovane::SlotInfo::SLOT_NAME_SD)}) {
        if (("," + media + ",").find(std::string(",") + medium.first + ",") == std::string::npos) continue;
        rows.push_back({medium.first, medium.second, "write", chainWrite, directWrite, {}, {}});
        rows.push_back({medium.first, medium.second, "verify", chainVerify, directVerify, {}, {}});
        rows.push_back({medium.first, medium.second, "checksum", chainChecksum, directChecksum, {}, {}});
    }

    bool ok = true;
    for (int r = 0; r < runs; ++r) {
        for (std::size_t i = 0; i < rows.size(); i += 3) {
            // The chain's write, verify and checksum, then the direct ones on a blank card.
            const std::string slot = rows[i].slot;
            bench.blank(slot);
            for (std::size_t k = i; k < i + 3; ++k)
                rows[k].chainTimes.push_back(timed([&] { return rows[k].chain(bench, slot); }, ok));
            bench.blank(slot);
            for (std::size_t k = i; k < i + 3; ++k)
                rows[k].directTimes.push_back(timed([&] { return rows[k].direct(bench, slot); }, ok));
        }
    }

    const double pieces = (bench.size() + PIECE - 1) / PIECE;
    std::printf("%.0f MiB image (%.0f pieces of 32 KiB), median of %d runs; modelled USB 2.0 device: %.0f us a piece\n\n",
                bench.size() / 1048576.0, pieces, runs, DEVICE_US_PER_PIECE);
    std::printf("| medium | operation | chain us/piece | simulated medium us/piece | chain's own us/piece "
                "| share the chain adds |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const Row& row : rows) {
        const double chain = median(row.chainTimes) * 1e6 / pieces;
        const double direct = median(row.directTimes) * 1e6 / pieces;
        const double own = std::max(0.0, chain - direct);
        std::printf("| %s | %s | %.1f | %.1f | %.1f | %.2f%% |\n", row.medium, row.operation, chain, direct, own,
                    100 * own / DEVICE_US_PER_PIECE);
    }
    if (!ok) std::printf("\nSOME RUNS FAILED\n");
    return ok ? 0 : 1;
}
