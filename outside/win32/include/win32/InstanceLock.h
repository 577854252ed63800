// One running program per data folder (a named mutex on Windows): a lock on a file in the
// folder, taken at start and held until the object goes or the process ends, whichever way
// it ends. A second program on the same folder does not get it and learns which process
// holds it. Made and dropped on the start thread.
#pragma once
#include <string>

namespace win32 {

class InstanceLock {
public:
    // Tries once, without waiting, to take folder + "/" + name. The holder writes its
    // process id into the file; a program that does not get the lock changes nothing.
    InstanceLock(const std::string& folder, const std::string& name);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    bool held() const { return fd_ >= 0; }
    // Whether another process holds it (else, when not held, the lock could not even be
    // tried: reason() says why).
    bool heldElsewhere() const { return elsewhere_; }
    // While held elsewhere: that process, 0 when it has not written its id yet.
    long holder() const { return holder_; }
    // While not held: why, in a few words ("held by process 1234", or the system's reason
    // for a file that cannot be opened or locked).
    const std::string& reason() const { return reason_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    bool elsewhere_ = false;
    long holder_ = 0;
    std::string reason_;
};

}  // namespace win32
