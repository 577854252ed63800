// The periodic update check: a worker thread owned by Root that asks the core library for
// the store-side status of the user's products at start and then every 40 wake-ups, so new
// chart versions and application updates are found without a user action. Root sets the
// period and tick count before start (start thread) and stops it in its teardown, which
// joins the thread; the loop runs on the updater's own thread.
#pragma once
#include <atomic>
#include <cstdint>

#include "Tessan/WorkingThread.h"
#include "platform/Event_T.h"

class HelmoUpdater {
public:
    // A request goes out on every CHECK_EVERY-th pass, the first pass included.
    static const std::uint64_t CHECK_EVERY = 40;
    // Passes that wait only a twentieth of the period (a quick start).
    static const std::uint64_t SHORT_WAITS = 4;

    HelmoUpdater() = default;

    // Milliseconds between passes; 0 (the value until Root::configure) ends the thread at
    // its first pass. Set before start.
    void setPeriod(std::uint32_t milliseconds) { period_ = milliseconds; }
    std::uint32_t getPeriod() const { return period_; }
    void setTickCount(std::uint64_t ticks) { tickCount_ = ticks; }
    std::uint64_t getTickCount() const { return tickCount_; }

    void start() { worker_.start(); }
    bool join(unsigned long timeoutMs) { return worker_.join(timeoutMs); }
    bool isRunning() const { return worker_.isRunning(); }
    // Asks the loop to end and wakes it from its wait at once; then waits until the thread
    // has ended. Safe when the thread never ran and when called twice.
    void stop();

private:
    bool loop();

    Event_T<> wakeEvent_;                      // both flags false; signalled by stop
    std::atomic<std::uint32_t> period_{0};     // written before start
    std::atomic<std::uint64_t> tickCount_{0};  // written before start, then by the loop
    Tessan::WorkingThread worker_{[this] { return loop(); }, [this] { wakeEvent_.signal(); }};
};
