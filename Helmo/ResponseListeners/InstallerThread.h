// The self-update thread: shuts the program and the core library down, waits a second and
// runs the downloaded installer of the new version (never through a shell). One object per
// self-update, started with launch and kept by a process-wide holder until the process
// ends, so Root::shutdown, which this thread itself runs, neither waits for it nor
// deletes it.
#pragma once
#include <string>

#include "Gondal/Thread_T.h"

namespace ResponseListeners {

class InstallerThread {
public:
    explicit InstallerThread(const std::string& commandLine);

    // The command line of the installer at path: @ "path" /SP /VERYSILENT /NORESTART
    static std::string makeCommandLine(const std::string& installerPath);
    // True when path names a regular file inside downloadFolder (after resolving links and
    // dot segments) that the command line can carry; reason says why not.
    static bool isDownloadedInstaller(const std::string& path, const std::string& downloadFolder,
                                      std::string& reason);
    // Creates the thread, hands it to the holder and starts it; returns at once.
    static void launch(const std::string& commandLine);
    // Waits for the threads launched so far (tests; the holder does it at process end).
    static void joinLaunched();

private:
    // The thread's body: shuts down and runs the installer.
    void run();

    std::string commandLine_;
    Gondal::Thread_T thread_{[this] { run(); }};
};

}  // namespace ResponseListeners
