#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "Gondal/Win32Event.h"
#include "Tessan/WorkingThread.h"

namespace {

// Owns its worker as its last member, woken through its event.
class Counter {
public:
    explicit Counter(int rounds) : rounds_(rounds) {}
    std::atomic<int> done{0};
    Gondal::Win32Event wake{false, false};

private:
    bool loop() {
        if (rounds_ < 0) {
            wake.wait(60000);
            return true;
        }
        return ++done < rounds_;
    }

    int rounds_;

public:
    Tessan::WorkingThread worker{[this] { return loop(); }, [this] { wake.signal(); }};
};

}  // namespace

TEST(WorkingThread, EndsWhenLoopReturnsFalse) {
    Counter thread(5);
    thread.worker.start();
    EXPECT_TRUE(thread.worker.join(20000));
    EXPECT_EQ(thread.done, 5);
}

TEST(WorkingThread, EndsOnRequiredTerminationAndDestroyingJoins) {
    // Termination wakes the loop from its wait.
    Counter thread(-1);
    thread.worker.start();
    thread.worker.requireTermination();
    EXPECT_TRUE(thread.worker.join(20000));

    // Destroyed while waiting: the worker, its owner's last member, asks for termination,
    // wakes the loop and joins before the event goes.
    auto running = std::make_unique<Counter>(-1);
    running->worker.start();
    running.reset();
}
