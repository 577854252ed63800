/*
 * Opens the trace file named in the environment once, at first use; without one, logDeveloper()
 * returns null and logSequence() stays at 0 without counting.
 */
#include "Drovane/DeveloperTrace.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace Drovane {

namespace {
std::FILE* traceFile() {
    static std::FILE* file = [] {
        const char* path = std::getenv("DROVANE_DEV_TRACE");
        return (path && *path) ? std::fopen(path, "a") : nullptr;
    }();
    return file;
}
std::atomic<long> sequence{0};
}  // namespace

long logSequence() { return traceFile() ? ++sequence : 0; }

std::FILE* logDeveloper() { return traceFile(); }

}  // namespace Drovane
