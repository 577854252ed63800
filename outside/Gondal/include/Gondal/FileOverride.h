// The thread's file-access override (the capability CAP_DAC_OVERRIDE). The installed
// service is given it for one purpose: writing onto cards that the desktop mounted for its
// user. It is never in effect while the service reads anything else: dropAtStart takes it
// out of effect before the first thread starts (threads inherit that), and a thread raises
// it only inside the calls it makes on a card (Gondal::Card).
// Capabilities belong to each thread on Linux: raising it on one thread gives no other
// thread, and no program the service starts, any right.
//
// Where the process is not permitted the override (a test, a console run as a plain user)
// every call here does nothing.
#pragma once
#include <cstdint>

namespace Gondal {

class FileOverride {
public:
    // Takes the override (and the right to read and search any folder) out of the calling
    // thread's effective set, keeping the override permitted, and clears the ambient set so
    // that no program started later inherits either. Call first thing at start, before any
    // thread.
    static void dropAtStart();

    // raise: when true, the override is in effect for the calling thread until the object
    // dies (scopes nest; the outermost one takes it out again). Stays on its thread.
    explicit FileOverride(bool raise = true);
    ~FileOverride();
    FileOverride(const FileOverride&) = delete;
    FileOverride& operator=(const FileOverride&) = delete;

    // Whether the override is in effect for the calling thread now.
    static bool inEffect();

private:
    bool counted_ = false;  // this scope asked for the override
    bool raised_ = false;   // this scope raised it and takes it out again
    std::uint32_t before_[6] = {};  // the thread's capability sets as this scope found them
};

}  // namespace Gondal
