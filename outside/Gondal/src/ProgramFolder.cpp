// The running program's folder on Linux: see Gondal/ProgramFolder.h.
#include "Gondal/ProgramFolder.h"

#include <limits.h>
#include <unistd.h>

#ifndef GONDAL_SHIPPED_FROM_PROGRAM
#define GONDAL_SHIPPED_FROM_PROGRAM "../share/stavolo"
#endif

namespace Gondal {

std::string programFolder() {
    char exe[PATH_MAX];
    // readlink adds no terminating zero, so the string below is built from the returned length n.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return ".";
    const std::string self(exe, static_cast<std::size_t>(n));
    const auto slash = self.rfind('/');
    if (slash == std::string::npos) return ".";
    // A program directly in the root keeps "/", as cutting at slash 0 would leave an empty path.
    return slash == 0 ? "/" : self.substr(0, slash);
}

std::string shippedFolder() { return programFolder() + "/" + GONDAL_SHIPPED_FROM_PROGRAM; }

}  // namespace Gondal
