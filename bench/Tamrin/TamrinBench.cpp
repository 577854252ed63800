// Write, verify and checksum throughput of the programmer through the whole chain (the
// operation handlers, the command layer, the device-I/O stand-ins, the driver and the
// simulated USB bus) beside a direct copy into the simulated programmer's flash or SD card
// in the same run. One image, on a NOR cartridge, a NAND cartridge and the SD card; each
// chain run is followed by its direct run, and the median of the runs is compared.
//
// Besides the wall time, the CPU time of the process is compared: on a busy machine the
// operation's own thread waits for a processor more than the long-running main thread.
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
// KORDO_BENCH_PERF  "ctl,ack": the FIFOs of `perf record -D -1 --control fifo:ctl,ack`; the
//                   chain runs are recorded, nothing else
// KORDO_BENCH_CPU   "any" lets the threads run on any processor; by default the process
//                   keeps to the processor it starts on (see pinToOneProcessor)
// KORDO_BENCH_PROCESSES  processes to run in turn, each doing all the runs (default 1); the
//                   table then gives the median of the processes' figures and the range of
//                   the CPU ratio: the ratios move more from one process to the next than
//                   between the runs of one process
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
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

// Switches a profiler's recording on around the chain runs only, waiting for each answer.
class PerfControl {
public:
    PerfControl() {
        const std::string fifos = std::getenv("KORDO_BENCH_PERF") ? std::getenv("KORDO_BENCH_PERF") : "";
        const std::size_t comma = fifos.find(',');
        if (comma == std::string::npos) return;
        control_ = std::fopen(fifos.substr(0, comma).c_str(), "w");
        ack_ = std::fopen(fifos.substr(comma + 1).c_str(), "r");
    }
    ~PerfControl() {
        if (control_) std::fclose(control_);
        if (ack_) std::fclose(ack_);
    }
    void enable(bool on) {
        if (!control_ || !ack_) return;
        std::fputs(on ? "enable\n" : "disable\n", control_);
        std::fflush(control_);
        char answer[16];
        if (!std::fgets(answer, sizeof answer, ack_)) std::abort();
    }

private:
    std::FILE* control_ = nullptr;
    std::FILE* ack_ = nullptr;
};

// Wall time and the CPU time of the whole process (every thread of the chain) of one run.
struct Times {
    double wall = 0;
    double cpu = 0;
};

double processCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// The process's CPU time holds a thread still running on another processor only up to its
// last tick or switch: it is read after a pause (no CPU time of its own), by which the
// handler's thread, parked since its run finished, has all of that run counted.
Times timed(const std::function<bool()>& work, bool& ok) {
    const auto begin = std::chrono::steady_clock::now();
    const double cpuBegin = processCpuSeconds();
    ok = work() && ok;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return {wall, processCpuSeconds() - cpuBegin};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One row of a process's printed table.
struct PrintedRow {
    std::string medium, operation;
    double chainMib = 0, directMib = 0, wallRatio = 0, cpuRatio = 0;
};

// Runs this program again as one process of a set and reads the rows it prints; false when
// the process failed or printed no rows.
bool runProcess(std::vector<PrintedRow>& rows) {
    int out[2];
    if (::pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        char medium[16], operation[16];
        PrintedRow row;
        if (std::sscanf(line.c_str(), "| %15s | %15s | %lf | %lf | %lf | %lf |", medium, operation, &row.chainMib,
                        &row.directMib, &row.wallRatio, &row.cpuRatio) == 6) {
            row.medium = medium;
            row.operation = operation;
            rows.push_back(row);
        }
    }
    return !rows.empty();
}

// Runs the whole benchmark in processes processes, one after the other, and prints the
// median of their figures.
int runProcesses(int processes) {
    ::setenv("KORDO_BENCH_PROCESSES", "1", 1);
    std::vector<std::vector<PrintedRow>> all;
    for (int p = 0; p < processes; ++p) {
        std::vector<PrintedRow> rows;
        if (!runProcess(rows) || (!all.empty() && rows.size() != all.front().size())) {
            std::printf("process %d failed\n", p + 1);
            return 1;
        }
        all.push_back(std::move(rows));
    }
    std::printf("median of %d processes, each the median of its runs\n\n", processes);
    std::printf("| medium | operation | chain MiB/s | direct MiB/s | chain / direct time | chain / direct CPU time "
                "| CPU ratio range |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (std::size_t r = 0; r < all.front().size(); ++r) {
        std::vector<double> chain, direct, wall, cpu;
        for (const auto& rows : all) {
            chain.push_back(rows[r].chainMib);
            direct.push_back(rows[r].directMib);
            wall.push_back(rows[r].wallRatio);
            cpu.push_back(rows[r].cpuRatio);
        }
        const auto range = std::minmax_element(cpu.begin(), cpu.end());
        std::printf("| %s | %s | %.0f | %.0f | %.2f | %.2f | %.2f-%.2f |\n", all.front()[r].medium.c_str(),
                    all.front()[r].operation.c_str(), median(chain), median(direct), median(wall), median(cpu),
                    *range.first, *range.second);
    }
    return 0;
}

// The chain runs on the operation's thread, the direct runs on the main thread. The
// processors of a shared machine differ in speed by a third at times (other work on their
// cores), so with the two threads on different processors the ratio measured the processors:
// one process 1.05, the next 1.60 for the same code. Kept to one processor, both sides run
// on the same one (the main thread waits while the operation runs).
void pinToOneProcessor() {
    const char* setting = std::getenv("KORDO_BENCH_CPU");
    if (setting != nullptr && std::strcmp(setting, "any") == 0) return;
    const int cpu = ::sched_getcpu();
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) std::perror("sched_setaffinity");
}

}  // namespace

int main() {
    const int processes = static_cast<int>(envNumber("KORDO_BENCH_PROCESSES", 1));
    if (processes > 1) return runProcesses(processes);
    pinToOneProcessor();  // before the first thread, which inherits it
    Bench bench;
    const int runs = static_cast<int>(std::max<std::uint64_t>(1, envNumber("KORDO_BENCH_RUNS", 3)));
    using Operation = bool (*)(Bench&, const std::string&);
    struct Row {
        const char* medium;
        std::string slot;
        const char* operation;
        Operation chain, direct;
        std::vector<double> chainTimes, directTimes, chainCpu, directCpu;
    };
    std::vector<Row> rows;
    const std::string media = std::getenv("KORDO_BENCH_MEDIA") ? std::getenv("KORDO_BENCH_MEDIA") : "NOR,NAND,SD";
    for (const auto& medium : {std::make_pair("NOR", Drovane::SlotInfo::SLOT_NAME_TQC),
                               std::make_pair("NAND", Drovane::SlotInfo::SLOT_NAME_FP),
                               std::make_pair("SD", Drovane::SlotInfo::SLOT_NAME_SD)}) {
        if (("," + media + ",").find(std::string(",") + medium.first + ",") == std::string::npos) continue;
        rows.push_back({medium.first, medium.second, "write", chainWrite, directWrite, {}, {}, {}, {}});
        rows.push_back({medium.first, medium.second, "verify", chainVerify, directVerify, {}, {}, {}, {}});
        rows.push_back({medium.first, medium.second, "checksum", chainChecksum, directChecksum, {}, {}, {}, {}});
    }

    PerfControl perf;
    bool ok = true;
    for (int r = 0; r < runs; ++r) {
        for (std::size_t i = 0; i < rows.size(); i += 3) {
            // The chain's write, verify and checksum, then the direct ones on a blank card.
            const std::string slot = rows[i].slot;
            bench.blank(slot);
            for (std::size_t k = i; k < i + 3; ++k) {
                perf.enable(true);
                const Times t = timed([&] { return rows[k].chain(bench, slot); }, ok);
                perf.enable(false);
                rows[k].chainTimes.push_back(t.wall);
                rows[k].chainCpu.push_back(t.cpu);
            }
            bench.blank(slot);
            for (std::size_t k = i; k < i + 3; ++k) {
                const Times t = timed([&] { return rows[k].direct(bench, slot); }, ok);
                rows[k].directTimes.push_back(t.wall);
                rows[k].directCpu.push_back(t.cpu);
            }
        }
    }

    const double mib = bench.size() / 1048576.0;
    std::printf("%.0f MiB image, median of %d runs\n\n", mib, runs);
    std::printf("| medium | operation | chain MiB/s | direct MiB/s | chain / direct time | chain / direct CPU time |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const Row& row : rows) {
        const double chain = median(row.chainTimes), direct = median(row.directTimes);
        std::printf("| %s | %s | %.0f | %.0f | %.2f | %.2f |\n", row.medium, row.operation, mib / chain,
                    mib / direct, chain / direct, median(row.chainCpu) / median(row.directCpu));
    }
    if (!ok) std::printf("\nSOME RUNS FAILED\n");
    return ok ? 0 : 1;
}
