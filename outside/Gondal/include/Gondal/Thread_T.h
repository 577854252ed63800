// A thread, owned by the object whose work it runs as that object's last-declared member.
// Members are destroyed in the reverse order of their declaration, so the thread has been
// joined before anything its body uses goes, without a joining destructor in the owner.
// start() runs the body on a new thread, any number of times one after the other.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "Gondal/Win32Event.h"

namespace Gondal {

class Thread_T {
public:
    // body: run on the thread at each start; an exception leaving it is logged.
    explicit Thread_T(std::function<void()> body);
    // Joins a thread that still runs (detaches it when the thread destroys its own owner).
    ~Thread_T();
    Thread_T(const Thread_T&) = delete;
    Thread_T& operator=(const Thread_T&) = delete;

    // Starts the thread; throws ThreadException when it is already running.
    void start();
    // Waits up to timeoutMs for the body to end; true when it has ended (and is joined).
    bool join(unsigned long timeoutMs = INFINITE_WAIT);
    bool isRunning() const { return running_; }

    static void sleep(unsigned long ms);
    // The calling thread's id.
    static unsigned long self();

private:
    const std::function<void()> body_;
    std::atomic<bool> running_{false};
    Win32Event finished_{true, false};
    // thread_ is started and joined from different threads (a server started by one thread
    // is stopped by another): every use of it is under threadMutex_.
    std::mutex threadMutex_;
    std::thread thread_;
};

}  // namespace Gondal
