/*
 * Runs the installer of a new program version on a thread of its own, since the program has to
 * shut down its services first. A caller checks the path with isDownloadedInstaller, builds the
 * command with makeCommandLine and passes it to launch. The thread objects stay in one shared
 * holder, guarded by its mutex, until the process ends.
 */
#include "ResponseListeners/InstallerThread.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "Drovane/Root.h"
#include "Gondal/Win32SystemCommand.h"
#include "Pexo/Logger.h"
#include "core/ApplicationContext.h"

namespace ResponseListeners {

namespace {
const char* const TAG = "Orvik::DrovaneAppl::ResponseListeners::InstallerThread::run";

// Keeps every installer thread until the process ends; joined then (or by joinLaunched).
struct Holder {
    std::mutex mutex;
    std::vector<std::unique_ptr<InstallerThread>> threads;
};

// Created on first use, which the language makes thread-safe.
Holder& holder() {
    static Holder instance;
    return instance;
}
}  // namespace

InstallerThread::InstallerThread(const std::string& commandLine) : commandLine_(commandLine) {}

std::string InstallerThread::makeCommandLine(const std::string& installerPath) {
    return "@ \"" + installerPath + "\" /SP /VERYSILENT /NORESTART";
}

bool InstallerThread::isDownloadedInstaller(const std::string& path,
                                            const std::string& downloadFolder,
                                            std::string& reason) {
    namespace fs = std::filesystem;
    if (path.empty() || downloadFolder.empty()) {
        reason = "no installer path or no download folder";
        return false;
    }
    // The command line keeps the path between double quotes.
    if (path.find('"') != std::string::npos) {
        reason = "the path holds a double quote";
        return false;
    }
    std::error_code error;
    // canonical resolves links and ".." and fails for a missing path, so the comparison below
    // works on real locations.
    const fs::path folder = fs::canonical(downloadFolder, error);
    if (error) {
        reason = "the download folder does not exist";
        return false;
    }
    const fs::path file = fs::canonical(path, error);
    if (error || !fs::is_regular_file(file, error)) {
        reason = "the installer is not a file";
        return false;
    }
    // For folder C:\dl, the file C:\dl\new\setup.exe gives new\setup.exe and passes;
    // C:\other\setup.exe gives ..\other\setup.exe and is refused for its leading "..". A file on
    // another drive gives an empty path and is refused too.
    const fs::path relative = file.lexically_relative(folder);
    if (!fs::path(path).is_absolute() || relative.empty() || *relative.begin() == ".." ||
        relative == ".") {
        reason = "the installer is not inside the download folder";
        return false;
    }
    return true;
}

void InstallerThread::launch(const std::string& commandLine) {
    Holder& kept = holder();
    std::lock_guard<std::mutex> lock(kept.mutex);
    // The holder owns the object before its thread starts, so run never works on an unowned one.
    kept.threads.emplace_back(new InstallerThread(commandLine));
    kept.threads.back()->thread_.start();
}

void InstallerThread::joinLaunched() {
    Holder& kept = holder();
    std::lock_guard<std::mutex> lock(kept.mutex);
    // Must not be called from an installer thread, which would then wait for itself.
    for (auto& installer : kept.threads) installer->thread_.join();
}

void InstallerThread::run() {
    const std::string commandLine = commandLine_;
    // Both shutdowns come before the command, so the installer does not start while the program's
    // services are still running.
    ApplicationContext::getInstance().shutdownRoot();
    Drovane::Root::shutdown();
    Gondal::Thread_T::sleep(1000);
    Pexo::Logger& logger = Pexo::Logger::instance();
    logger.log(4, TAG, "Execute COMMAND : " + commandLine);
    logger.log(3, TAG,
               "------------------------------------ start installing request "
               "----------------------------------");
    {
        // The block destroys the command object before the closing log lines are written.
        Gondal::Win32SystemCommand command(commandLine);
        if (!command.wasStarted()) logger.log(6, TAG, "The installer could not be started");
    }
    logger.log(3, TAG,
               "------------------------------------ end installing request "
               "----------------------------------");
}

}  // namespace ResponseListeners
