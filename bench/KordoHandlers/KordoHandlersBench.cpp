// Write, verify and checksum throughput of the card-reader handlers on chart files
// between two folders of one file system, measured beside the copy tools on the same
// files in the same run: cp followed by sync for the write, cmp for the verify, and cmp
// and cksum for the checksum. At the end the handlers' speed is printed as a ratio of the
// tools'.
//
// KORDO_BENCH_MB      total size of the chart files (default 64; 1024 for the full run)
// KORDO_BENCH_FILES   how many files share it (default 4)
// KORDO_BENCH_DIR     folder that holds the download and the card folder (default /tmp)
// KORDO_BENCH_ITERATIONS  runs per benchmark (default 3)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/KordoPluginCardReaderDevice.h"
#include "Common/RequestListener.h"
#include "Drovane/DrovaneContext.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "FinalWaiter.h"
#include "Gondal/Win32SystemCommand.h"
#include "Kavel/EventManager.h"

namespace fs = std::filesystem;

namespace {

// An unset and an empty variable both give the fallback. The text is read as a decimal number.
std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

using BenchSupport::BenchListener;

// The chart files, a card folder and a card reader on it; built once for the whole run.
class Setup {
public:
    // Built on the first call, by whichever benchmark runs first, and destroyed at program exit,
    // when the destructor removes the folders.
    static Setup& get() {
        static Setup setup;
        return setup;
    }

    std::uint64_t totalBytes() const { return total_; }
    const std::vector<std::string>& names() const { return names_; }
    // The CC1 folder matches the cartridge code that the write and verify requests carry; the two
    // have to change together.
    std::string source(const std::string& name) const { return downloads_ + "/CC1/" + name; }
    std::string onCard(const std::string& name) const { return card_ + "/CHARTS/" + name; }
    const std::string& cardFolder() const { return card_; }

    // Runs one operation to its end; false when it did not succeed.
    bool runOperation(KordoPlugin::OperationCode code, Kavel::Event& request) {
        // Cleared before the operation starts, so that an earlier operation's result is not taken
        // for this one's and a quick result is not lost.
        waiter_.reset();
        device_->executeOperation(code, "bench", request, listener_.get());
        // The final event can arrive before the device has returned to its ready state. The loop
        // below waits for that too, also after a failure, so the next operation never meets a busy
        // device.
        bool ok = waiter_.wait();
        while (device_->getState() != KordoPlugin::DEVICE_READY) std::this_thread::yield();
        return ok;
    }

    // remove only returns false for a file that is not there, so this also works on the first
    // iteration, when the card is still empty.
    void clearCard() {
        for (const auto& name : names_) fs::remove(onCard(name));
    }

    ~Setup() {
        // The device is let go before its folder is deleted. The error code keeps a failed
        // deletion from throwing out of the destructor.
        device_.reset();
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

private:
    Setup() {
        std::string folder = std::getenv("KORDO_BENCH_DIR") ? std::getenv("KORDO_BENCH_DIR") : "/tmp";
        std::string pattern = folder + "/kordo-bench-XXXXXX";
        // mkdtemp writes the final name into the string itself. Nothing can be measured without
        // the folder, so a failure ends the program.
        if (!::mkdtemp(pattern.data())) std::abort();
        base_ = pattern;
        downloads_ = base_ + "/downloads";
        card_ = base_ + "/card";
        fs::create_directories(downloads_ + "/CC1");
        fs::create_directories(card_ + "/CHARTS");

        const std::uint64_t files = std::max<std::uint64_t>(1, envNumber("KORDO_BENCH_FILES", 4));
        // The division rounds down: 64 MB over 3 files is 22369621 bytes each, 67108863 in all,
        // one byte less than asked. total_ adds up the sizes really written, so the throughput is
        // computed from the true amount.
        const std::uint64_t each = envNumber("KORDO_BENCH_MB", 64) * 1024 * 1024 / files;
        for (std::uint64_t i = 0; i < files; ++i) {
            names_.push_back("chart" + std::to_string(i) + ".korb");
            writeChart(source(names_.back()), each, static_cast<unsigned>(i));
            total_ += each;
        }

        Drovane::DrovaneSettings settings;
        settings.init("", "", "", "", "", "", "", "", base_, downloads_, "", "", "", false, "",
                      Drovane::AppInformation());
        auto& context = Drovane::DrovaneContext::instance();
        // The settings are replaced between acquire and release of the shared context, and before
        // the device is created.
        context.acquire();
        context.setSettings(settings);
        context.release();

        listener_ = std::make_unique<BenchListener>(&manager_);
        // The waiter is registered under the same three tags it was built with below; an operation
        // whose tag is missing from either list would leave runOperation waiting.
        for (const char* tag : {"WriteCard", "VerifyCard", "ChecksumCard"})
            manager_.addEventListener(tag, &waiter_);
        device_ = std::make_shared<KordoPlugin::CardReaderDevice>(card_);
    }

    // A chart file whose header checksum matches its bytes.
    static void writeChart(const std::string& path, std::uint64_t size, unsigned seed) {
        std::vector<unsigned char> bytes(size);
        // The bytes come from a fixed formula with wrapping 32-bit arithmetic, so every run gets
        // the same content for a given size, while the file index as seed makes the files differ
        // from each other.
        std::uint32_t x = seed * 2654435761u + 7;
        for (auto& b : bytes) {
            x = x * 1103515245u + 12345u;
            b = static_cast<unsigned char>(x >> 24);
        }
        const auto length = static_cast<std::uint32_t>(size);
        // The length goes into bytes 10 to 13, lowest byte first: 16 MiB is 0x01000000 and is
        // stored as 0, 0, 0, 1. It has to be in place before the sum is taken, because the sum
        // covers these bytes.
        for (int i = 0; i < 4; ++i) bytes[10 + i] = static_cast<unsigned char>(length >> (8 * i));
        // Adds up every byte except 6 to 9, the place of the checksum itself, and wraps at 32
        // bits. The sum then goes into those four bytes, lowest first.
        std::uint32_t sum = 0;
        for (std::uint64_t i = 0; i < size; ++i)
            if (i < 6 || i > 9) sum += bytes[i];
        for (int i = 0; i < 4; ++i) bytes[6 + i] = static_cast<unsigned char>(sum >> (8 * i));
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    }

    std::string base_, downloads_, card_;
    std::vector<std::string> names_;
    std::uint64_t total_ = 0;
    // Members are destroyed in reverse order, so the manager, declared first, outlives the waiter,
    // the listener and the device that work with it.
    Kavel::PriorityEventManager manager_{false};
    BenchSupport::FinalWaiter waiter_{{"WriteCard", "VerifyCard", "ChecksumCard"}};
    std::unique_ptr<BenchListener> listener_;
    std::shared_ptr<KordoPlugin::CardReaderDevice> device_;
};

// True only for exit code 0. For cmp that means equal files, so a difference counts as a failure
// and not only a missing file.
bool runTool(const std::string& line) {
    Gondal::Win32SystemCommand command(line);
    return command.getExitCode() == 0;
}

// Runs a tool whose output is not wanted (cksum prints a line per file).
bool runQuietly(const std::vector<std::string>& arguments) {
    // The pointers lead into the caller's strings, which stay alive for the whole call. The list
    // must end with a null pointer.
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only descriptor 1, the standard output, goes to /dev/null, so the tool's error messages can
    // still be seen.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Looks the tool up in PATH and returns the error number directly, 0 for success.
    int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // Waits only when the tool was started. A tool ended by a signal counts as failed, as does any
    // exit code but 0.
    return failed == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Each file is listed with its name in the download folder and its target path relative to the
// card folder. Setup::onCard builds the same path for the tools, so both write to the same place.
Drovane::Requests::WriteCard writeRequest() {
    Setup& s = Setup::get();
    Drovane::Files2Write list;
    list.setCartridgeCode("CC1");
    for (const auto& name : s.names()) list.addFile(name, "CHARTS/" + name);
    Drovane::Requests::WriteCard request;
    request.setOperationCode("bench");
    request.setFiles2Write(list);
    return request;
}

// The write benchmarks leave their last copies on the card, so this normally does nothing. It
// matters when a filter runs only a verify or checksum benchmark. Only the last file is looked
// for, as a sign that the set is there.
void ensureCardHoldsCopies() {
    Setup& s = Setup::get();
    auto request = writeRequest();
    if (!fs::exists(s.onCard(s.names().back()))) s.runOperation(KordoPlugin::OPERATION_WRITE, request);
}

// From this amount the library computes the bytes_per_second counter, which RatioReporter reads.
// Every benchmark handles the whole file set once per iteration, so the same formula fits all of
// them.
void finish(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Setup::get().totalBytes()));
}

void BM_HandlerWrite(benchmark::State& state) {
    Setup& s = Setup::get();
    auto request = writeRequest();
    for (auto _ : state) {
        // Deleting the old copies is kept out of the time, so each iteration measures writing new
        // files and nothing else.
        state.PauseTiming();
        s.clearCard();
        state.ResumeTiming();
        if (!s.runOperation(KordoPlugin::OPERATION_WRITE, request)) state.SkipWithError("write failed");
    }
    finish(state);
}

void BM_CpSync(benchmark::State& state) {
    Setup& s = Setup::get();
    std::string line = "cp";
    for (const auto& name : s.names()) line += " " + s.source(name);
    // With several sources, cp needs an existing folder as its last argument.
    line += " " + s.cardFolder() + "/CHARTS/";
    for (auto _ : state) {
        state.PauseTiming();
        s.clearCard();
        state.ResumeTiming();
        // cp may return while the data is still only in the page cache; the sync puts the time for
        // writing it out into the measurement.
        if (!runTool(line) || !runTool("sync")) state.SkipWithError("cp failed");
    }
    finish(state);
}

// Drops a card copy's cached pages the way verify and checksum do before they read it, so
// the tools read the card copies from the medium as the handlers do.
void evictCached(const std::string& path) {
    // Read access is enough for both calls below. The sync comes first because POSIX_FADV_DONTNEED
    // does not drop pages that are still to be written; the length 0 means up to the end of the
    // file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

void BM_HandlerVerify(benchmark::State& state) {
    Setup& s = Setup::get();
    // Done before the timed loop, so a write needed here does not count as verify time.
    ensureCardHoldsCopies();
    Drovane::Files2Verify list;
    list.setCartridgeCode("CC1");
    for (const auto& name : s.names()) list.addFile(0, name, "CHARTS/" + name);
    Drovane::Requests::VerifyCard request;
    request.setOperationCode("bench");
    request.setFiles2Verify(list);
    for (auto _ : state) {
        if (!s.runOperation(KordoPlugin::OPERATION_VERIFY, request)) state.SkipWithError("verify failed");
    }
    finish(state);
}

void BM_Cmp(benchmark::State& state) {
    Setup& s = Setup::get();
    ensureCardHoldsCopies();
    for (auto _ : state) {
        for (const auto& name : s.names()) {
            // Stays inside the timed part, since the handler's own time includes the same step.
            // Only the card copy is dropped; the download may still be read from the cache.
            evictCached(s.onCard(name));
            // cmp compares two files, so there is one process per chart file, and its start is
            // part of the measured time.
            if (!runTool("cmp " + s.source(name) + " " + s.onCard(name))) state.SkipWithError("cmp failed");
        }
    }
    finish(state);
}

void BM_HandlerChecksum(benchmark::State& state) {
    Setup& s = Setup::get();
    ensureCardHoldsCopies();
    Drovane::Files2Checksum list;
    // The device is the card folder, and the file paths below are relative to it.
    list.setDevice(s.cardFolder());
    for (const auto& name : s.names()) list.addFile("CHARTS/" + name, 0);
    Drovane::Requests::ChecksumCard request;
    request.setOperationCode("bench");
    request.setFiles2Checksum(list);
    for (auto _ : state) {
        if (!s.runOperation(KordoPlugin::OPERATION_CHECKSUM, request))
            state.SkipWithError("checksum failed");
    }
    finish(state);
}

void BM_Cksum(benchmark::State& state) {
    Setup& s = Setup::get();
    ensureCardHoldsCopies();
    std::vector<std::string> arguments{"cksum"};
    for (const auto& name : s.names()) arguments.push_back(s.onCard(name));
    for (auto _ : state) {
        // All copies are dropped first, then a single cksum process reads them all.
        for (const auto& name : s.names()) evictCached(s.onCard(name));
        if (!runQuietly(arguments)) state.SkipWithError("cksum failed");
    }
    finish(state);
}

// Prints every run as usual, then each handler's speed as a share of its tool's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    // Keeps each benchmark's speed on its way to the console. function_name is the bare name
    // without suffixes such as the iteration count, so it matches the pairs in Finalize. A later
    // report under the same name replaces the earlier one.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            auto found = run.counters.find("bytes_per_second");
            if (found != run.counters.end()) speed_[run.run_name.function_name] = found->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // The checksum handler is set against two tools, so it appears in two lines.
        const std::pair<const char*, const char*> pairs[] = {{"BM_HandlerWrite", "BM_CpSync"},
                                                             {"BM_HandlerVerify", "BM_Cmp"},
                                                             {"BM_HandlerChecksum", "BM_Cmp"},
                                                             {"BM_HandlerChecksum", "BM_Cksum"}};
        std::printf("\n%llu MiB in %zu chart files\n",
                    static_cast<unsigned long long>(Setup::get().totalBytes() >> 20),
                    Setup::get().names().size());
        for (const auto& pair : pairs) {
            // A filter may have left out one side of a pair; such a pair gets no line. The check
            // with count also comes before operator[], which would add a speed of 0.
            if (!speed_.count(pair.first) || !speed_.count(pair.second)) continue;
            // Decimal megabytes, unlike the MiB of the line above. A ratio over 1 means the
            // handler is faster: 240 against 300 MB/s prints 0.80.
            const double ours = speed_[pair.first] / 1e6, theirs = speed_[pair.second] / 1e6;
            std::printf("%-20s %9.1f MB/s  vs %-10s %9.1f MB/s  ratio %.2f\n", pair.first, ours,
                        pair.second, theirs, ours / theirs);
        }
    }

private:
    std::map<std::string, double> speed_;
};

void registerAll() {
    // A fixed count replaces the library's own search for one, which would repeat these long
    // operations until it had enough time.
    const auto iterations = static_cast<benchmark::IterationCount>(envNumber("KORDO_BENCH_ITERATIONS", 3));
    // Benchmarks run in the order they are registered, so the writes come first and leave the
    // copies that verify and checksum read.
    for (auto* bench : {benchmark::RegisterBenchmark("BM_HandlerWrite", BM_HandlerWrite),
                        benchmark::RegisterBenchmark("BM_CpSync", BM_CpSync),
                        benchmark::RegisterBenchmark("BM_HandlerVerify", BM_HandlerVerify),
                        benchmark::RegisterBenchmark("BM_Cmp", BM_Cmp),
                        benchmark::RegisterBenchmark("BM_HandlerChecksum", BM_HandlerChecksum),
                        benchmark::RegisterBenchmark("BM_Cksum", BM_Cksum)}) {
        // Real time is used because the work is done in tool processes or waited for, and the
        // processor time of the benchmark thread would miss it.
        bench->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own options, such as the filter, out of the arguments before anything is
    // registered or run.
    benchmark::Initialize(&argc, argv);
    registerAll();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
