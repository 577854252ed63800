#include "Gondal/FileOverride.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace Gondal {

namespace {

// The calling thread's capability sets: effective, permitted and inheritable of the first
// 32 capabilities, then of the next 32, as capget gives them.
using Sets = std::array<std::uint32_t, 6>;

constexpr std::uint32_t OVERRIDE = 1u << CAP_DAC_OVERRIDE;
constexpr std::uint32_t READ_SEARCH = 1u << CAP_DAC_READ_SEARCH;
constexpr std::size_t EFFECTIVE = 0, PERMITTED = 1;

bool readSets(Sets& sets) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    sets = {data[0].effective, data[0].permitted, data[0].inheritable,
            data[1].effective, data[1].permitted, data[1].inheritable};
    return true;
}

// Changes only the calling thread's sets (capset acts on the caller's thread alone).
bool writeSets(const Sets& sets) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {{sets[0], sets[1], sets[2]},
                                                             {sets[3], sets[4], sets[5]}};
    return ::syscall(SYS_capset, &header, data) == 0;
}

thread_local int depth = 0;  // FileOverride scopes alive on this thread

}  // namespace

void FileOverride::dropAtStart() {
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    Sets sets;
    if (readSets(sets) && (sets[EFFECTIVE] & (OVERRIDE | READ_SEARCH)) != 0) {
        sets[EFFECTIVE] &= ~(OVERRIDE | READ_SEARCH);
        writeSets(sets);
    }
}

FileOverride::FileOverride(bool raise) : counted_(raise) {
    if (!raise || depth++ > 0) return;
    Sets sets;
    // Already in effect (a process that never dropped it): nothing to raise or take out.
    if (!readSets(sets) || (sets[PERMITTED] & OVERRIDE) == 0 || (sets[EFFECTIVE] & OVERRIDE) != 0)
        return;
    // Given back as they were when the scope ends: one read and one change to raise, one
    // change to drop.
    std::copy(sets.begin(), sets.end(), before_);
    sets[EFFECTIVE] |= OVERRIDE;
    raised_ = writeSets(sets);
}

FileOverride::~FileOverride() {
    if (!counted_) return;
    --depth;
    if (!raised_) return;
    Sets sets;
    std::copy(std::begin(before_), std::end(before_), sets.begin());
    writeSets(sets);
}

bool FileOverride::inEffect() {
    Sets sets;
    return readSets(sets) && (sets[EFFECTIVE] & OVERRIDE) != 0;
}

}  // namespace Gondal
