// What every card operation handler shares, card reader or programmer: the request's
// operation id, event identifier and listener taken in prepare, posting responses to the
// listener's event manager, the run that ends with exactly one final response, the stop
// rules and the search for the source files of a write or a verify.
// Owned by its device like every handler; the body runs on the handler's thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Common/KordoPluginCommandHandler.h"
#include "Drovane/Error.h"
#include "Kavel/EventIdentifier.h"

namespace Drovane {
class KordoRequest;
}

namespace KordoPlugin {

class FolderCache;

class OperationHandler : public CommandHandler {
public:
    // className: the handler's class name, the middle of its log tags.
    OperationHandler(Device* device, const char* className);

protected:
    // How a write or a verify looks for its sources.
    struct SourceSearch {
        int downloadLevel;  // level of the "Download path" log line
        int drivesLevel;    // level of the "Found <n> drives" log line
        bool dictionary;    // also the core library's dictionary folder, when it has one
    };

    // The operation body. It ends early by calling fail().
    virtual void runBody() = 0;
    // Runs runBody() inside the device kind's catch clauses, each of which records the
    // final error with fail().
    virtual void guardBody() = 0;
    // Posts the operation's final response carrying error.
    virtual void postFinal(const Drovane::Error& error) = 0;
    // Runs after the body on every way out, before the final response. Must not throw.
    virtual void cleanUp() {}
    // Runs last on the run's thread, after cleanUp, before the device is ready again.
    // Must not throw.
    virtual void endRun() {}
    virtual const char* unexpectedLogText() const { return "Unexpected exception"; }

    // Guard, clean-up, then exactly one final response.
    void _run() override;
    // Marks the device ready, then posts the final response (never throws).
    void postFinalWhenReady(const Drovane::Error& error);
    // The stop of the operations that are never cut short: waits until the run has
    // posted its final response, then posts CancelOperation.
    void stopAfterTheRun();

    // Records the final error; the body returns right after.
    void fail(const std::string& code, const std::string& description);
    // Copies the operation id and event identifier, and keeps the listener (not owned).
    void takeRequest(const Drovane::KordoRequest& request,
                     Drovane::EventListeners::RequestListener* listener);
    // Hands the response to the listener's event manager, which owns it from then on.
    void post(Kavel::Event* response);
    // The stop rule: when a stop was asked, logs logText at level 5 under function, posts
    // CancelOperation, records "aborted" with abortText as the final error, clears the
    // stop flag and answers true; the body then returns.
    bool abortWhenStopped(const char* function, const char* logText, const char* abortText);

    // The source search of the write and the verify. sources holds each file's name
    // relative to a download or search folder and is rewritten in place to the host path
    // found: the cartridge-code folder, the cartridge-code-plus-version folder, the
    // dictionary folder (when asked for and the core library has one), then every fixed
    // drive with every search folder. False when the list is empty or a source is found
    // nowhere. A candidate that would leave its folder ("..", an absolute path) is never
    // tried; one of the service's own files is taken for a missing one. sizes gets the
    // size of each source found, in the same order. hostFolders, when given, keeps the
    // folders opened by the search (and what it keeps out) for opening the sources after it.
    bool findSources(std::vector<std::string>& sources, const std::string& cartridgeCode,
                     const std::string& version, const std::vector<std::string>& searchFolders,
                     const SourceSearch& search, std::vector<std::uint64_t>& sizes,
                     FolderCache* hostFolders = nullptr);
    // Finds the sources of a write or verify list and rewrites each file's source to the
    // host path found and its destination to cardDestination() of it; totalSize gets the
    // sum of the sources' sizes as they were found.
    template <class Files>
    bool loadFullFilePaths(Files& files, const SourceSearch& search, std::uint64_t& totalSize,
                           FolderCache* hostFolders = nullptr);
    template <class Files>
    bool loadFullFilePaths(Files& files, const SourceSearch& search) {
        std::uint64_t totalSize = 0;
        return loadFullFilePaths(files, search, totalSize);
    }
    // The device's own form of a destination path of a write or a verify.
    virtual std::string cardDestination(const std::string& path) const = 0;

    // The tag "KordoPlugin::<class>::<function>".
    std::string tag(const char* function) const;
    void log(int level, const char* function, const std::string& text) const;
    const char* className() const { return className_; }

    const std::string& operationId() const { return operationId_; }
    const Kavel::EventIdentifier& eventId() const { return eventId_; }

private:
    const char* className_;
    std::string operationId_;
    Kavel::EventIdentifier eventId_{0};
    Drovane::EventListeners::RequestListener* listener_ = nullptr;
    Drovane::Error result_;  // the final error of the running operation
};

template <class Files>
bool OperationHandler::loadFullFilePaths(Files& files, const SourceSearch& search,
                                         std::uint64_t& totalSize, FolderCache* hostFolders) {
    std::vector<std::string> sources;
    for (const auto& file : files.getFiles()) sources.push_back(file.getSourcePath());
    std::vector<std::uint64_t> sizes;
    if (!findSources(sources, files.getCartridgeCode(), files.getVersion(), files.getPaths(),
                     search, sizes, hostFolders)) {
        return false;
    }
    totalSize = 0;
    for (std::uint64_t size : sizes) totalSize += size;
    for (std::size_t i = 0; i < files.getFileCount(); ++i) {
        files[i].setSourcePath(sources[i]);
        files[i].setDestinationPath(cardDestination(files[i].getDestinationPath()));
    }
    return true;
}

}  // namespace KordoPlugin
