// A client application's byte stream on the running program's application server: the
// frame reader, the message dispatch and the client request listeners behind it.
#include <cstdint>
#include <string>

#include "RunningProgram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzSupport::Ports& ports = FuzzSupport::runningProgram();
    FuzzSupport::exchange(ports.app, std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
