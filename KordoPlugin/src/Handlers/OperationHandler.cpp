#include "Handlers/OperationHandler.h"

#include <list>

#include "Common/KordoPluginDevice.h"
#include "Common/KordoPluginFileUtils.h"
#include "Common/KordoPluginHardDiskVisitor.h"
#include "Common/KordoPluginOwnFiles.h"
#include "Common/RequestListener.h"
#include "Drovane/DrovaneContext.h"
#include "Drovane/Request.h"
#include "Drovane/Responses.h"
#include "Pexo/Logger.h"

namespace KordoPlugin {

namespace {

// Joins the non-empty pieces with the host separator: an empty cartridge code or search
// folder then names the folder itself.
std::string relativeJoin(const std::string& first, const std::string& second) {
    if (first.empty()) return second;
    if (second.empty()) return first;
    return first + getPathSeparator() + second;
}

}  // namespace

OperationHandler::OperationHandler(Device* device, const char* className)
    : CommandHandler(device), className_(className) {}

void OperationHandler::_run() {
    result_ = Drovane::Error();
    guardBody();
    cleanUp();
    postFinalWhenReady(result_);
}

void OperationHandler::postFinalWhenReady(const Drovane::Error& error) {
    // Whoever gets the final answer may start the next operation at once: the device is
    // ready before the answer leaves. A new start waits for this thread to end before it
    // runs a handler, so nothing of this run is touched after this point.
    endRun();
    getDevice()->setState(DEVICE_READY);
    try {
        postFinal(error);
    } catch (...) {
        log(6, "_run", unexpectedLogText());
    }
}

void OperationHandler::fail(const std::string& code, const std::string& description) {
    result_ = Drovane::Error(code, description);
}

void OperationHandler::takeRequest(const Drovane::KordoRequest& request,
                                   Drovane::EventListeners::RequestListener* listener) {
    operationId_ = request.getOperationId();
    eventId_ = request.getID();
    listener_ = listener;
}

void OperationHandler::post(Kavel::Event* response) {
    if (listener_ == nullptr) {
        delete response;
        return;
    }
    listener_->sendResponse(response);
}

bool OperationHandler::abortWhenStopped(const char* function, const char* logText,
                                        const char* abortText) {
    if (!isStopRequested()) return false;
    log(5, function, logText);
    post(new Drovane::Responses::CancelOperation(eventId_, operationId_, Drovane::Error()));
    fail("aborted", abortText);
    setStopRequested(false);
    return true;
}

void OperationHandler::stopAfterTheRun() {
    if (getDevice()->getState() == DEVICE_BUSY) log(5, "stop", "Waiting for the thread to complete");
    // Joined also when the run has just marked the device ready: its final response may
    // still be on its way, and the cancel answer must come after it.
    waitUntilFinished();
    post(new Drovane::Responses::CancelOperation(eventId_, operationId_, Drovane::Error()));
}

bool OperationHandler::findSources(std::vector<std::string>& sources,
                                   const std::string& cartridgeCode, const std::string& version,
                                   const std::vector<std::string>& searchFolders,
                                   const SourceSearch& search, std::vector<std::uint64_t>& sizes,
                                   FolderCache* hostFolders) {
    sizes.clear();
    if (sources.empty()) return false;

    Drovane::DrovaneSettings settings;
    std::string dictionary;
    {
        Drovane::DrovaneContext& context = Drovane::DrovaneContext::instance();
        Drovane::DrovaneContext::Access access(context);
        settings = context.getSettings();
        if (search.dictionary) dictionary = context.getDictionaryDownloadPath();
    }

    const std::string downloads = settings.getDownloadChartPath();
    log(search.downloadLevel, "loadFullFilePaths",
        "Download path: " + joinPath(downloads, cartridgeCode));

    bool drivesListed = false;
    std::list<std::string> drives;
    // Many sources share their folders: each is resolved and opened once. The service's
    // own files are never a source: to the request they are missing files.
    FolderCache ownFolders(HOST_ROOT);
    FolderCache& folders = hostFolders != nullptr ? *hostFolders : ownFolders;
    folders.keepOut(ownFilesOf(settings));
    std::uint64_t size = 0;
    auto tryCandidate = [&folders, &size](const std::string& folder, const std::string& relative,
                                          std::string& found) {
        return folders.findIn(folder, relative, found, &size);
    };

    for (std::string& source : sources) {
        std::string found;
        bool ok = tryCandidate(downloads, relativeJoin(cartridgeCode, source), found) ||
                  tryCandidate(downloads, relativeJoin(cartridgeCode + version, source), found) ||
                  (!dictionary.empty() &&
                   tryCandidate(downloads, relativeJoin(dictionary, source), found));
        if (!ok) {
            if (!drivesListed) {
                drives = HardDiskVisitor::listFixedDrives();
                drivesListed = true;
                log(search.drivesLevel, "loadFullFilePaths",
                    "Found " + std::to_string(drives.size()) + " drives");
            }
            for (auto drive = drives.begin(); !ok && drive != drives.end(); ++drive) {
                for (auto folder = searchFolders.begin(); !ok && folder != searchFolders.end();
                     ++folder) {
                    ok = tryCandidate(*drive, relativeJoin(*folder, source), found);
                }
            }
        }
        if (!ok) {
            log(6, "loadFullFilePaths", "Unable to find file " + source);
            return false;
        }
        source = found;
        sizes.push_back(size);
    }
    return true;
}

std::string OperationHandler::tag(const char* function) const {
    return std::string("KordoPlugin::") + className_ + "::" + function;
}

void OperationHandler::log(int level, const char* function, const std::string& text) const {
    Pexo::Logger::instance().log(level, tag(function), text);
}

}  // namespace KordoPlugin
