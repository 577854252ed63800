// One card operation of one device, run on a thread of its own. The handler object is
// reused: Device::startOperation calls prepare() and then starts the thread again for every
// operation of its code. Owned by its device, which deletes it only after its thread has
// ended (Device::HandlerDelete), so no handler needs a joining destructor of its own.
//
// run() is the thread body: mark the device busy, signal the start event, run the body
// _run(), mark the device ready. _run() catches everything itself and posts exactly one
// final response.
#pragma once
#include <mutex>

#include "Common/KordoPluginCriticalSection.h"
#include "Gondal/Thread_T.h"
#include "Gondal/Win32Event.h"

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

    // Called by the device before the thread starts, on the request's delivery thread:
    // take what the operation needs from the request (a Drovane::Requests::<Op> event) and
    // keep the listener (not owned) for posting. The start event and, for handlers that
    // use it, the stop flag are reset by the device through resetForStart() just before.
    virtual void prepare(Kavel::Event& request,
                         Drovane::EventListeners::RequestListener* listener) = 0;

    // Shared stop: sets the stop flag and returns at once; the body notices it at its next
    // check. Card info and read files override it.
    virtual void stop();

    // Used by Device: reset the start event (and the stop flag when clearStopOnStart()),
    // start the thread, wait until it has marked the device busy.
    void resetForStart();
    void start() { thread_.start(); }
    void waitUntilStarted();
    // Waits until the thread has ended. Safe from several threads at once and repeatedly.
    void waitUntilFinished();
    // Raises the stop flag (never waits, whatever the handler's own stop does) and waits up
    // to ms for the thread to end; true when it has ended.
    bool stopWithin(unsigned long ms);

protected:
    // The operation body.
    virtual void _run() = 0;
    // Handlers whose stop does not use the stop flag keep it across starts.
    virtual bool clearStopOnStart() const { return true; }

    // The stop flag, read and written under the stop lock.
    bool isStopRequested();
    void setStopRequested(bool requested);

    Device* getDevice() const { return device_; }

private:
    // The thread's body (above).
    void run();

    bool stopFlag_ = false;
    CriticalSection_T stopLock_;
    Gondal::Win32Event startEvent_{false, false};  // auto-reset
    Device* device_;
    std::mutex joinMutex_;  // serialises joins of the thread
    Gondal::Thread_T thread_{[this] { run(); }};
};

}  // namespace KordoPlugin
