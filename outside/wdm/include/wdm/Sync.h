// Kernel synchronisation: events, fast mutexes, interlocked counts and the
// wait clock. The objects are plain records that live wherever the caller puts
// them (stack, pool, device extension); the layer keeps its waiting machinery
// outside them, so a record needs no destructor.
#pragma once

#include "wdm/Types.h"

namespace kwdm {

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum KWAIT_REASON { Executive = 0 };
enum KPROCESSOR_MODE { KernelMode = 0, UserMode = 1 };

struct KEVENT {
  LONG Type;
  LONG SignalState;  // guarded by the layer's wait lock
};

struct LARGE_INTEGER {
  LONGLONG QuadPart;
};

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state);
// Returns the previous state.
LONG KeSetEvent(KEVENT* event, LONG increment, BOOLEAN wait);
void KeClearEvent(KEVENT* event);
LONG KeReadStateEvent(KEVENT* event);
// Waits for an event. timeout null: no limit; negative: relative, in units of
// 100 ns (scaled by the wait clock); 0: just test. Returns STATUS_SUCCESS or
// STATUS_TIMEOUT. A synchronization event is reset by the wait it satisfies.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               LARGE_INTEGER* timeout);

// Not re-entrant; a second acquire by the owner deadlocks, as in the kernel.
struct FAST_MUTEX {
  LONG Owned;  // guarded by the layer's wait lock
};
void ExInitializeFastMutex(FAST_MUTEX* mutex);
void ExAcquireFastMutex(FAST_MUTEX* mutex);
void ExReleaseFastMutex(FAST_MUTEX* mutex);

inline LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(volatile LONG* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedRead(volatile LONG* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}

// The wait clock: relative time-outs last (100 ns units) / divisor. Tests set a
// large divisor so that a wait of seconds takes milliseconds. Default 1.
namespace WaitClock {
void setDivisor(LONGLONG divisor);
LONGLONG divisor();
}  // namespace WaitClock

}  // namespace kwdm
