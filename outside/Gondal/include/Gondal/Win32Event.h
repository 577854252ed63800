// An event object: signal wakes the waiters. An auto-reset event wakes one waiter and
// resets itself; a manual-reset event stays signalled until reset.
#pragma once
#include <condition_variable>
#include <mutex>

namespace Gondal {

// Wait without time-out.
constexpr unsigned long INFINITE_WAIT = 0xFFFFFFFFUL;

class Win32Event {
public:
    explicit Win32Event(bool manualReset = false, bool initialState = false)
        : manualReset_(manualReset), signalled_(initialState) {}
    virtual ~Win32Event() = default;
    Win32Event(const Win32Event&) = delete;
    Win32Event& operator=(const Win32Event&) = delete;

    void signal();
    void reset();
    // True when signalled within timeoutMs (INFINITE_WAIT: no time-out).
    bool wait(unsigned long timeoutMs = INFINITE_WAIT);

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool manualReset_;
    bool signalled_;
};

}  // namespace Gondal
