// One card operation of one device, run on a thread of its own. The handler object and its
// thread are reused: Device::startOperation marks the device busy, calls prepare() and hands
// the run to the thread, which waits parked between operations. Owned by its device, which
// deletes it only after its run has ended (Device::HandlerDelete), so no handler needs a
// joining destructor of its own.
//
// run() is the thread body: run the body _run(), mark the device ready. _run() catches
// everything itself and posts exactly one final response.
#pragma once
#include <atomic>

#include "Common/KordoPluginParkedThread.h"

namespace Kavel {
class Event;
}
namespace Drovane::EventListeners {
class RequestListener;
}

namespace KordoPlugin {

class Device;

class CommandHandler {
public:
    // device: the owning device, not owned.
    explicit CommandHandler(Device* device);
    virtual ~CommandHandler() = default;
    CommandHandler(const CommandHandler&) = delete;
    CommandHandler& operator=(const CommandHandler&) = delete;

    // Called by the device before the run starts, on the request's delivery thread:
    // take what the operation needs from the request (a Drovane::Requests::<Op> event) and
    // keep the listener (not owned) for posting. For handlers that use it, the stop flag
    // is reset by the device through resetForStart() just before.
    virtual void prepare(Kavel::Event& request,
                         Drovane::EventListeners::RequestListener* listener) = 0;

    // Shared stop: sets the stop flag and returns at once; the body notices it at its next
    // check. Card info and read files override it.
    virtual void stop();

    // Used by Device: reset the stop flag (when clearStopOnStart()), start the run.
    void resetForStart();
    void start() { thread_.start(); }
    // Waits until the run has ended. Safe from several threads at once and repeatedly;
    // returns at once on the handler's own thread.
    void waitUntilFinished();
    // Raises the stop flag (never waits, whatever the handler's own stop does) and waits up
    // to ms for the run to end; true when it has ended.
    bool stopWithin(unsigned long ms);

protected:
    // The operation body.
    virtual void _run() = 0;
    // Handlers whose stop does not use the stop flag keep it across starts.
    virtual bool clearStopOnStart() const { return true; }

    // The stop flag: raised by any thread, read by the body after every piece (a plain
    // load, no lock).
    bool isStopRequested() const { return stopFlag_.load(std::memory_order_acquire); }
    void setStopRequested(bool requested) { stopFlag_.store(requested, std::memory_order_release); }

    Device* getDevice() const { return device_; }

private:
    // The thread's body (above).
    void run();

    std::atomic<bool> stopFlag_{false};
    Device* device_;
    ParkedThread thread_{[this] { run(); }};
};

}  // namespace KordoPlugin
