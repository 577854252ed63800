// An event over the platform event (Gondal::Win32Event by default). Built with two false
// flags (the program's usual form) it resets itself when a wait succeeds. Any thread may
// signal and wait; owned by whoever built it.
#pragma once
#include "Gondal/Win32Event.h"

template <class Impl = Gondal::Win32Event>
class Event_T {
public:
    explicit Event_T(bool manualReset = false, bool initialState = false) : event_(manualReset, initialState) {}
    virtual ~Event_T() = default;
    Event_T(const Event_T&) = delete;
    Event_T& operator=(const Event_T&) = delete;

    virtual void signal() { event_.signal(); }
    virtual void reset() { event_.reset(); }
    // True when signalled within timeoutMs; Gondal::INFINITE_WAIT (all ones) waits for ever.
    virtual bool wait(unsigned long timeoutMs = Gondal::INFINITE_WAIT) { return event_.wait(timeoutMs); }

private:
    Impl event_;
};
