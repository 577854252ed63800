/*
 * Checks the two ways a working thread ends: loop() returning false, and a required termination
 * while loop() keeps returning true. Counter serves both, counting rounds when given a positive
 * number and waiting on its event when given a negative one.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "Gondal/Win32Event.h"
#include "Tessan/WorkingThread.h"

namespace {

class Counter : public Tessan::WorkingThread {
public:
    explicit Counter(int rounds) : rounds_(rounds) {}
    // Joins here because done and wake are destroyed before the base class, while loop() could
    // still be using them.
    ~Counter() override { join(); }
    std::atomic<int> done{0};
    Gondal::Win32Event wake{false, false};

protected:
    bool loop() override {
        if (rounds_ < 0) {
            wake.wait(60000);
            return true;
        }
        // With 5 rounds, the fifth call raises done to 5 and returns false.
        return ++done < rounds_;
    }

private:
    int rounds_;
};

}  // namespace

TEST(WorkingThread, EndsWhenLoopReturnsFalse) {
    Counter thread(5);
    thread.start();
    EXPECT_TRUE(thread.join(20000));
    EXPECT_EQ(thread.done, 5);
}

TEST(WorkingThread, EndsOnRequiredTerminationAndDestroyingJoins) {
    Counter thread(-1);
    thread.start();
    thread.requireTermination();
    // Cuts short the 60000 wait in loop(), which would otherwise outlast the join limit of 20000.
    thread.wake.signal();
    EXPECT_TRUE(thread.join(20000));

    // Destroyed while running: the destructor ends and joins it.
    auto running = std::make_unique<Counter>(-1);
    running->start();
    running->requireTermination();
    running->wake.signal();
    running.reset();
}
