// Cost of one device-control request to the simulated programmer through the device-I/O
// stand-ins, the driver and the simulated bus, without the command layer: a ping (one
// vendor request with a 4-byte answer) and a 64-byte read of the internal flash (a vendor
// request announcing it, then the bulk read). Prints the fastest and the median batch, in
// nanoseconds a ping and a read.
//
// KORDO_BENCH_REQUESTS  pings (and reads) a batch (default 1000)
// KORDO_BENCH_BATCHES   batches (default 300)
//
// Instructions a request: run under `valgrind --tool=callgrind` with KORDO_BENCH_BATCHES=1
// and two values of KORDO_BENCH_REQUESTS; the difference of the totals over the
// difference of the requests (a read is two of them).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "EnvNumber.h"
#include "kordox64/KordoIoctl.h"
#include "kordox64/Kordox64.h"
#include "tamrin/TamrinCommands.h"
#include "usbsim/KordoUsbSim.h"
#include "win32/DeviceIo.h"

namespace {

namespace dio = win32::deviceio;
using Clock = std::chrono::steady_clock;

using BenchSupport::envNumber;

bool vendor(dio::HANDLE h, bool in, std::uint8_t code, std::uint16_t value, std::uint16_t index,
            std::uint8_t* data, std::uint32_t length) {
    kordox64::VendorOrClassRequestBlock block{static_cast<std::uint8_t>(in ? 1 : 0), 2, 0, code, value,
                                              index};
    std::uint8_t encoded[kordox64::VendorOrClassRequestBlock::kSize];
    block.encode(encoded);
    dio::DWORD returned = 0;
    return dio::DeviceIoControl(h, kordox64::IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST, encoded, sizeof encoded, data,
                                length, &returned, nullptr) != 0 &&
           returned == length;
}

bool ping(dio::HANDLE h) {
    std::uint8_t answer[4];
    return vendor(h, true, tamrin::codeOf(tamrin::TamrinCommand::GetLastResult), 0, 0, answer, 4);
}

bool read64(dio::HANDLE h, std::uint8_t* data) {
    std::uint8_t address[4] = {0x00, 0x80, 0, 0};
    if (!vendor(h, false, tamrin::codeOf(tamrin::TamrinCommand::GetBlockInternal), 64, 1, address, 4))
        return false;
    std::uint8_t pipe[4];
    kordox64::BulkTransferControl{kordox64::kPipeBulkIn}.encode(pipe);
    dio::DWORD returned = 0;
    return dio::DeviceIoControl(h, kordox64::IOCTL_EZUSB_BULK_READ, pipe, sizeof pipe, data, 64, &returned,
                                nullptr) != 0 &&
           returned == 64;
}

// Fastest and median batch, in nanoseconds an operation.
template <typename Op>
void measure(const char* name, std::uint64_t requests, std::uint64_t batches, Op op) {
    std::vector<double> perOp;
    for (std::uint64_t b = 0; b < batches; ++b) {
        const auto start = Clock::now();
        for (std::uint64_t i = 0; i < requests; ++i)
            if (!op()) {
                std::fprintf(stderr, "%s failed\n", name);
                std::exit(1);
            }
        const std::chrono::duration<double, std::nano> took = Clock::now() - start;
        perOp.push_back(took.count() / static_cast<double>(requests));
    }
    std::sort(perOp.begin(), perOp.end());
    std::printf("%-8s fastest %7.1f ns  median %7.1f ns\n", name, perOp.front(), perOp[perOp.size() / 2]);
}

}  // namespace

int main() {
    const std::uint64_t requests = std::max<std::uint64_t>(1, envNumber("KORDO_BENCH_REQUESTS", 1000));
    const std::uint64_t batches = std::max<std::uint64_t>(1, envNumber("KORDO_BENCH_BATCHES", 300));
    auto machine = std::make_unique<usbsim::ProgrammerMachine>(&kordox64::DriverEntry);
    auto programmer = std::make_shared<usbsim::SimProgrammer>();
    if (!machine->plug(0, programmer)) return 1;
    dio::HANDLE h = dio::CreateFileA("\\\\.\\VEXA_KORDO2-0", dio::GENERIC_READ | dio::GENERIC_WRITE, 0, nullptr,
                                     dio::OPEN_EXISTING, 0, nullptr);
    if (h == dio::INVALID_HANDLE_VALUE) return 1;
    std::uint8_t data[64];
    measure("ping", requests, batches, [h] { return ping(h); });
    measure("read", requests, batches, [h, &data] { return read64(h, data); });
    dio::CloseHandle(h);
    return 0;
}
