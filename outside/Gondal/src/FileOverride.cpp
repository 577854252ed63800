#include "Gondal/FileOverride.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace Gondal {

namespace {

// The calling thread's capability sets (the first 32 capabilities are enough here).
struct Sets {
    std::uint32_t effective = 0;
    std::uint32_t permitted = 0;
    std::uint32_t inheritable = 0;
};

constexpr std::uint32_t OVERRIDE = 1u << CAP_DAC_OVERRIDE;
constexpr std::uint32_t READ_SEARCH = 1u << CAP_DAC_READ_SEARCH;

bool readSets(Sets& sets) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    sets = {data[0].effective, data[0].permitted, data[0].inheritable};
    return true;
}

// Changes only the calling thread's sets (capset acts on the caller's thread alone); the
// capabilities above the first 32 are not in use here and stay cleared.
bool writeSets(const Sets& sets) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[0] = {sets.effective, sets.permitted, sets.inheritable};
    return ::syscall(SYS_capset, &header, data) == 0;
}

thread_local int depth = 0;  // FileOverride scopes alive on this thread

}  // namespace

void FileOverride::dropAtStart() {
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    Sets sets;
    if (readSets(sets) && (sets.effective & (OVERRIDE | READ_SEARCH)) != 0) {
        sets.effective &= ~(OVERRIDE | READ_SEARCH);
        writeSets(sets);
    }
}

FileOverride::FileOverride(bool raise) : counted_(raise) {
    if (!raise || depth++ > 0) return;
    Sets sets;
    // Already in effect (a process that never dropped it): nothing to raise or take out.
    if (!readSets(sets) || (sets.permitted & OVERRIDE) == 0 || (sets.effective & OVERRIDE) != 0)
        return;
    sets.effective |= OVERRIDE;
    raised_ = writeSets(sets);
}

FileOverride::~FileOverride() {
    if (!counted_) return;
    --depth;
    Sets sets;
    if (raised_ && readSets(sets)) {
        sets.effective &= ~OVERRIDE;
        writeSets(sets);
    }
}

bool FileOverride::inEffect() {
    Sets sets;
    return readSets(sets) && (sets.effective & OVERRIDE) != 0;
}

}  // namespace Gondal
