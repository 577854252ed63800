// A thread that calls a loop function until it returns false or termination is asked.
// Owned, like Gondal::Thread_T, as its owner's last-declared member; destroying it asks for
// termination, wakes the loop and joins, before the owner's other members go.
#pragma once
#include <atomic>
#include <functional>

#include "Gondal/Thread_T.h"

namespace Tessan {

class WorkingThread {
public:
    // loop: one round of work, false ends the thread. wake: ends a wait of the loop at
    // once (may be empty).
    explicit WorkingThread(std::function<bool()> loop, std::function<void()> wake = {});
    ~WorkingThread();
    WorkingThread(const WorkingThread&) = delete;
    WorkingThread& operator=(const WorkingThread&) = delete;

    void start() { thread_.start(); }
    bool join(unsigned long timeoutMs = Gondal::INFINITE_WAIT) { return thread_.join(timeoutMs); }
    bool isRunning() const { return thread_.isRunning(); }

    // Asks the loop to end after the current round and wakes it; does not wait.
    void requireTermination();
    bool terminationRequired() const { return terminate_; }

private:
    void run();

    const std::function<bool()> loop_;
    const std::function<void()> wake_;
    std::atomic<bool> terminate_{false};
    Gondal::Thread_T thread_{[this] { run(); }};
};

}  // namespace Tessan
