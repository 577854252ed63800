// Helpers of the tests that run the whole main program: stored ports that are free, and
// Root started on a thread of its own as the service starts it.
#pragma once
#include <memory>
#include <string>
#include <thread>

class Root;

namespace ServerTest {

struct StoredPorts {
    unsigned short web = 0;
    unsigned short app = 0;
};

// Writes <programData>/Vexa/Stavolo/sys.config with two different free loopback ports (and
// the base chart path when one is given), so the program scans no range other tests use.
StoredPorts storeFreePorts(const std::string& programData, const std::string& chartPath = "");

// Waits until this process's Root has chosen its ports and both its web server and its
// application server listen, then gives the ports it chose. A stored port can be taken by another test process before Root
// starts, and Root then picks another one: never talk to the stored ports blindly.
// Both zero when that does not happen within timeoutMs.
StoredPorts waitForOwnPorts(unsigned long timeoutMs = 60000);

// Owns Root and the thread its start() runs on; a start that throws fails the test.
// Started and stopped from the test's main thread.
class RootThread {
public:
    RootThread();
    ~RootThread();
    RootThread(const RootThread&) = delete;
    RootThread& operator=(const RootThread&) = delete;

    void start();
    // Root::stop, waits for start() to return, then destroys Root. A second call does nothing.
    void stop();

private:
    std::unique_ptr<Root> root_;
    std::thread running_;
};

}  // namespace ServerTest
