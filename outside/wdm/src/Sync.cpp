// Events and fast mutexes over one process-wide wait lock and condition; events are set,
// cleared and taken, and fast mutexes taken and given back, without the lock when nobody
// has to sleep.
// Kernel objects are plain records in caller memory; keeping the lock and the
// condition out of them means a record may vanish as soon as nobody waits on it.
#include "wdm/Sync.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kwdm {
namespace {

struct WaitState {
  std::mutex lock;  // held by event and fast-mutex waiters while they look
  std::condition_variable changed;
  std::atomic<LONGLONG> divisor{1};
  std::atomic<long> eventWaiters{0};  // threads inside an event wait that may sleep
};

WaitState& state() {
  static WaitState* s = new WaitState;  // never destroyed, like the kernel
  return *s;
}

// Event states are read and written atomically; only a wait that has to sleep takes the
// wait lock, and a set wakes sleepers only when there are some. A waiter counts itself
// before it looks at the state and a setter stores the state before it looks at the
// count, so one of them always sees the other.
LONG loadState(const KEVENT* event) { return __atomic_load_n(&event->SignalState, __ATOMIC_SEQ_CST); }

// Takes the signal: a synchronization event is reset by the wait it satisfies.
bool takeSignal(KEVENT* event) {
  if (__atomic_load_n(&event->Type, __ATOMIC_RELAXED) != SynchronizationEvent) return loadState(event) != 0;
  LONG expected = 1;
  return __atomic_compare_exchange_n(&event->SignalState, &expected, 0, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

}  // namespace

LONG KeSetEvent(KEVENT* event, LONG, BOOLEAN) {
  WaitState& s = state();
  LONG previous = __atomic_exchange_n(&event->SignalState, 1, __ATOMIC_SEQ_CST);
  if (s.eventWaiters.load(std::memory_order_seq_cst) != 0) {
    // A waiter that counted itself is either still looking (and holds the lock) or asleep.
    { std::lock_guard<std::mutex> guard(s.lock); }
    s.changed.notify_all();
  }
  return previous;
}

// A plain store, as the kernel's: the next set or wait on the event orders itself.
void KeClearEvent(KEVENT* event) { __atomic_store_n(&event->SignalState, 0, __ATOMIC_RELEASE); }

LONG KeReadStateEvent(KEVENT* event) { return loadState(event); }

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, LARGE_INTEGER* timeout) {
  KEVENT* event = static_cast<KEVENT*>(object);
  if (takeSignal(event)) return STATUS_SUCCESS;
  WaitState& s = state();
  std::unique_lock<std::mutex> guard(s.lock);
  s.eventWaiters.fetch_add(1, std::memory_order_seq_cst);
  auto satisfied = [event] { return takeSignal(event); };
  bool done = true;
  if (timeout == nullptr) {
    s.changed.wait(guard, satisfied);
  } else {
    LONGLONG units = timeout->QuadPart < 0 ? -timeout->QuadPart : 0;  // absolute times are not used here
    LONGLONG nanos = units * 100 / s.divisor.load();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(nanos);
    done = s.changed.wait_until(guard, deadline, satisfied);
  }
  s.eventWaiters.fetch_sub(1, std::memory_order_seq_cst);
  return done ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

// Owned: 0 free, 1 owned, 2 owned and someone may sleep on it. Taking a free mutex and
// giving back one nobody waits for are one locked instruction each; only a waiter and the
// release that must wake it take the wait lock.
void ExInitializeFastMutex(FAST_MUTEX* mutex) { __atomic_store_n(&mutex->Owned, 0, __ATOMIC_RELEASE); }

void ExAcquireFastMutex(FAST_MUTEX* mutex) {
  LONG expected = 0;
  if (__atomic_compare_exchange_n(&mutex->Owned, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
  WaitState& s = state();
  std::unique_lock<std::mutex> guard(s.lock);
  // Marked 2 before the sleep, under the lock: the release that sees the mark takes the lock
  // before it wakes, so it cannot slip in between the look and the sleep.
  while (__atomic_exchange_n(&mutex->Owned, 2, __ATOMIC_ACQUIRE) != 0) s.changed.wait(guard);
}

void ExReleaseFastMutex(FAST_MUTEX* mutex) {
  if (__atomic_exchange_n(&mutex->Owned, 0, __ATOMIC_RELEASE) != 2) return;
  WaitState& s = state();
  { std::lock_guard<std::mutex> guard(s.lock); }
  s.changed.notify_all();
}

namespace WaitClock {
void setDivisor(LONGLONG divisor) { state().divisor.store(divisor < 1 ? 1 : divisor); }
LONGLONG divisor() { return state().divisor.load(); }
}  // namespace WaitClock

}  // namespace kwdm
