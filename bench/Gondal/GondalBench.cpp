// Throughput of the platform file stream with the 16 MiB blocks the card handlers use, and the
// cost of one drive enumeration from a drive table. Run: bin/GondalBench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Gondal/Win32DriveEnumerator.h"
#include "Gondal/Win32FileStream64.h"

namespace {

const std::size_t BLOCK = 16 * 1024 * 1024;

// mkdtemp replaces the X characters in place, so the name must be a writable array and not a
// pointer to a literal. Each benchmark empties its folder before rmdir, which removes only empty
// ones.
std::string tempFolder() {
    char name[] = "/tmp/gondal-bench-XXXXXX";
    return ::mkdtemp(name);
}

// Opening, flushing and closing are inside the timed loop. With the argument 4, each iteration
// writes 64 MiB to the same path.
void BM_FileStreamWrite(benchmark::State& state) {
    std::string dir = tempFolder();
    std::string path = dir + "/out.bin";
    std::vector<char> block(BLOCK, 'k');
    const int blocks = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Gondal::Win32FileStream64 out(path, "wb");
        for (int i = 0; i < blocks; ++i) out.write(block.size(), block.data());
        out.flush();
        out.close();
    }
    state.SetBytesProcessed(state.iterations() * blocks * static_cast<int64_t>(BLOCK));
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
}
// The rate is taken from wall-clock time, since time spent waiting for the disk does not show up
// as CPU time.
BENCHMARK(BM_FileStreamWrite)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileStreamRead(benchmark::State& state) {
    std::string dir = tempFolder();
    std::string path = dir + "/in.bin";
    std::vector<char> block(BLOCK, 'k');
    const int blocks = static_cast<int>(state.range(0));
    {
        // The inner scope destroys the writer before the timed loop opens the same file for
        // reading.
        Gondal::Win32FileStream64 out(path, "wb");
        for (int i = 0; i < blocks; ++i) out.write(block.size(), block.data());
    }
    for (auto _ : state) {
        Gondal::Win32FileStream64 in(path, "rb");
        // Reads to the end of the file, so the final call that returns no data is timed too. The
        // block that filled the file serves as the read buffer.
        while (in.read(block.size(), block.data()) > 0) {
        }
    }
    state.SetBytesProcessed(state.iterations() * blocks * static_cast<int64_t>(BLOCK));
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
}
BENCHMARK(BM_FileStreamRead)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DriveTableEnumeration(benchmark::State& state) {
    std::string dir = tempFolder();
    std::string table = dir + "/drives";
    {
        // Scoped like the read benchmark's writer, so the table is complete before the first
        // enumeration. It holds a comment line, one entry for the root and eight for card folders.
        Gondal::Win32FileStream64 out(table, "w");
        std::string text = "# bench\n3\t/\n";
        for (int i = 0; i < 8; ++i) text += "2\t/media/card" + std::to_string(i) + "\tlockfail=1\n";
        out.write(text.size(), text.data());
    }
    ::setenv("VEXA_DRIVE_TABLE", table.c_str(), 1);
    // DoNotOptimize keeps the compiler from dropping a result that nothing else uses.
    for (auto _ : state) benchmark::DoNotOptimize(Gondal::Win32DriveEnumerator::listDrives());
    ::unsetenv("VEXA_DRIVE_TABLE");
    ::unlink(table.c_str());
    ::rmdir(dir.c_str());
}
BENCHMARK(BM_DriveTableEnumeration);

// Reads the live mount table of this process, so the figure depends on the mounts of the machine
// it runs on.
void BM_MountTableEnumeration(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(Gondal::Win32DriveEnumerator::readMountTable("/proc/self/mountinfo", "/sys"));
}
BENCHMARK(BM_MountTableEnumeration);

}  // namespace
