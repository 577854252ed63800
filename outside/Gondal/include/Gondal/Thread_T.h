// A thread object: start() runs the virtual run() on a new thread.
// A class that derives from it must call join() in its own destructor (its members die
// before this base); the base destructor joins as a last guard and never terminates.
#pragma once
#include <atomic>
#include <mutex>
#include <thread>

#include "Gondal/Win32Event.h"

namespace Gondal {

class Thread_T {
public:
    Thread_T();
    virtual ~Thread_T();
    Thread_T(const Thread_T&) = delete;
    Thread_T& operator=(const Thread_T&) = delete;

    // Starts the thread; throws ThreadException when it is already running.
    void start();
    // Waits up to timeoutMs for run() to end; true when it has ended (and is joined).
    bool join(unsigned long timeoutMs = INFINITE_WAIT);
    bool isRunning() const { return running_; }

    static void sleep(unsigned long ms);
    // The calling thread's id.
    static unsigned long self();

protected:
    virtual void run() = 0;

private:
    // thread_ is started and joined from different threads (a server started by one thread
    // is stopped by another): every use of it is under threadMutex_.
    std::mutex threadMutex_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    Win32Event finished_{true, false};
};

}  // namespace Gondal
