// Events and fast mutexes over one process-wide wait lock and condition.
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
  std::mutex lock;  // guards every KEVENT::SignalState and FAST_MUTEX::Owned
  std::condition_variable changed;
  std::atomic<LONGLONG> divisor{1};
};

WaitState& state() {
  static WaitState* s = new WaitState;  // never destroyed, like the kernel
  return *s;
}

}  // namespace

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN signalled) {
  WaitState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  event->Type = type;
  event->SignalState = signalled ? 1 : 0;
}

LONG KeSetEvent(KEVENT* event, LONG, BOOLEAN) {
  WaitState& s = state();
  LONG previous;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    previous = event->SignalState;
    event->SignalState = 1;
  }
  s.changed.notify_all();
  return previous;
}

void KeClearEvent(KEVENT* event) {
  WaitState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  event->SignalState = 0;
}

LONG KeReadStateEvent(KEVENT* event) {
  WaitState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return event->SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, LARGE_INTEGER* timeout) {
  KEVENT* event = static_cast<KEVENT*>(object);
  WaitState& s = state();
  std::unique_lock<std::mutex> guard(s.lock);
  auto satisfied = [event] { return event->SignalState != 0; };
  if (timeout == nullptr) {
    s.changed.wait(guard, satisfied);
  } else {
    LONGLONG units = timeout->QuadPart < 0 ? -timeout->QuadPart : 0;  // absolute times are not used here
    LONGLONG nanos = units * 100 / s.divisor.load();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(nanos);
    if (!s.changed.wait_until(guard, deadline, satisfied)) return STATUS_TIMEOUT;
  }
  if (event->Type == SynchronizationEvent) event->SignalState = 0;
  return STATUS_SUCCESS;
}

void ExInitializeFastMutex(FAST_MUTEX* mutex) {
  WaitState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  mutex->Owned = 0;
}

void ExAcquireFastMutex(FAST_MUTEX* mutex) {
  WaitState& s = state();
  std::unique_lock<std::mutex> guard(s.lock);
  s.changed.wait(guard, [mutex] { return mutex->Owned == 0; });
  mutex->Owned = 1;
}

void ExReleaseFastMutex(FAST_MUTEX* mutex) {
  WaitState& s = state();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    mutex->Owned = 0;
  }
  s.changed.notify_all();
}

namespace WaitClock {
void setDivisor(LONGLONG divisor) { state().divisor.store(divisor < 1 ? 1 : divisor); }
LONGLONG divisor() { return state().divisor.load(); }
}  // namespace WaitClock

}  // namespace kwdm
