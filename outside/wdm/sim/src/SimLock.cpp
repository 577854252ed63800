#include "usbsim/SimLock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace usbsim {

namespace {
static_assert(sizeof(std::atomic<int>) == sizeof(int), "the lock word is a plain int for the kernel");

int* wordOf(std::atomic<int>& state) { return reinterpret_cast<int*>(&state); }
}  // namespace

// Marks the lock waited before each sleep: the holder's unlock then sees the mark and wakes
// a sleeper. The kernel sleeps only while the word still holds the mark, so a wake between
// the exchange and the sleep is not lost.
void SimLock::lockContended() {
  while (state_.exchange(kWaited, std::memory_order_acquire) != kFree)
    syscall(SYS_futex, wordOf(state_), FUTEX_WAIT_PRIVATE, kWaited, nullptr, nullptr, 0);
}

void SimLock::wakeOne() { syscall(SYS_futex, wordOf(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

}  // namespace usbsim
