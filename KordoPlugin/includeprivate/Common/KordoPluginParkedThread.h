// A thread that runs its body again at every start() without being created again: it is
// started by the first start(), and between runs it waits parked for the next one. Owned,
// like Gondal::Thread_T, as the last-declared member of the object whose work it runs, so
// the thread has ended before anything its body uses goes.
#pragma once
#include <functional>
#include <memory>
#include <thread>

#include "Gondal/Win32Event.h"

namespace KordoPlugin {

class ParkedThread {
public:
    // body: run on the thread at each start; an exception leaving it is logged.
    explicit ParkedThread(std::function<void()> body);
    // Waits for a run still going on, then ends the parked thread (leaves it to end by
    // itself when the thread destroys its own owner).
    ~ParkedThread();
    ParkedThread(const ParkedThread&) = delete;
    ParkedThread& operator=(const ParkedThread&) = delete;

    // Hands the body to the thread; throws Gondal::ThreadException when a run is going on.
    void start();
    // Waits up to timeoutMs for the current run to end; true when none runs. False at once
    // on the thread itself.
    bool join(unsigned long timeoutMs = Gondal::INFINITE_WAIT);
    bool isRunning() const;

private:
    struct Shared;
    static void loop(const std::shared_ptr<Shared>& shared);

    // Shared with the thread, which may outlive this object when it destroyed its owner.
    std::shared_ptr<Shared> shared_;
};

}  // namespace KordoPlugin
