// A thread whose run() calls loop() until loop() returns false or termination is asked.
#pragma once
#include <atomic>

#include "Gondal/Thread_T.h"

namespace Tessan {

class WorkingThread : public Gondal::Thread_T {
public:
    WorkingThread() = default;
    ~WorkingThread() override;

    // Asks the loop to end after the current round; does not wait.
    void requireTermination() { terminate_ = true; }
    bool terminationRequired() const { return terminate_; }

protected:
    // One round of work; false ends the thread.
    virtual bool loop() = 0;
    virtual void starting() {}
    virtual void exiting() {}
    void run() override;

private:
    std::atomic<bool> terminate_{false};
};

}  // namespace Tessan
