// The chart-file availability search of the check-available-maps request.
#include <list>

#include "Common/KordoPluginFileUtils.h"
#include "Common/KordoPluginHardDiskVisitor.h"
#include "Common/KordoPluginListeners.h"
#include "Common/KordoPluginOwnFiles.h"
#include "Drovane/DrovaneContext.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Gondal/Win32FileSystem.h"
#include "Pexo/Logger.h"

namespace Drovane::EventListeners {

namespace {

const char* const TAG = "Drovane::EventListeners::CheckAvailableMapsEventListener::execute";

// A name taken from the request that joins host paths: empty, or relative and inside.
bool safePiece(const std::string& piece) {
    return piece.empty() || KordoPlugin::isSafeRelativePath(piece);
}

// The fixed drives, listed at most once per request and only when a file is missing.
class FixedDrives {
public:
    const std::list<std::string>& get() {
        if (!listed_) {
            roots_ = KordoPlugin::HardDiskVisitor::listFixedDrives();
            listed_ = true;
            Pexo::Logger::instance().log(3, TAG, "Found " + std::to_string(roots_.size()) + " drives");
        }
        return roots_;
    }

private:
    bool listed_ = false;
    std::list<std::string> roots_;
};

// piece + "/" + name, or name alone when piece is empty.
std::string below(const std::string& piece, const std::string& name) {
    return piece.empty() ? name : piece + "/" + name;
}

// A candidate folder: the text answered, and where it lies below its trusted host folder.
struct Candidate {
    std::string path;
    std::string piece;
};

// Files are looked for as the write looks for its sources (KordoPlugin::FolderCache): below
// a trusted host folder without links, regular files only, the service's own files never.
MapsChecked::Map checkMap(const Maps2Check::MapInfo& map, const std::string& downloads,
                          const std::string& dictionary, FixedDrives& drives,
                          KordoPlugin::FolderCache& folders) {
    const std::string& code = map.getCartridgeCode();
    std::vector<Candidate> candidates;
    // A cartridge code or version that would climb out of the download folder is never
    // probed; its files can still be found on the fixed drives.
    if (safePiece(code) && safePiece(code + map.getVersion())) {
        const std::string p1 = downloads + "/" + code;
        candidates.push_back({p1, code});
        candidates.push_back({p1 + map.getVersion(), code + map.getVersion()});
        Pexo::Logger::instance().log(1, TAG, "Download path: " + p1);
    }
    if (!dictionary.empty()) {
        const std::string y = downloads + "/" + dictionary;
        if (Gondal::Win32FileSystem::isDirectory(y)) candidates.push_back({y, dictionary});
    }
    std::string found;

    MapsChecked::Map answer(code);
    for (const auto& file : map.getFiles()) {
        MapsChecked::FileChecked record(file);
        // A file name from the request never names a file outside its folder.
        if (!KordoPlugin::isSafeRelativePath(file)) {
            answer.addFile(record);
            continue;
        }
        for (const auto& folder : candidates) {  // every candidate: the last hit wins
            if (folders.findIn(downloads, below(folder.piece, file), found)) {
                record.setPath(folder.path);
                record.setExists(true);
                record.setLocation("downloaded");
            }
        }
        if (!record.isExists()) {
            Pexo::Logger::instance().log(
                3, TAG, "File " + file + " not found in download folder, scanning external drives...");
            for (const auto& root : drives.get()) {
                for (const auto& path : map.getPaths()) {
                    if (!safePiece(path)) continue;
                    const std::string folder = KordoPlugin::joinPath(root, path);
                    if (folders.findIn(root, below(path, file), found)) {
                        record.setPath(folder);
                        record.setExists(true);
                        record.setLocation("external_hdd");
                        Pexo::Logger::instance().log(1, TAG, "Found " + file + " in external hdd " + folder);
                        break;
                    }
                }
                if (record.isExists()) break;
            }
        }
        answer.addFile(record);
    }
    return answer;
}

}  // namespace

CheckAvailableMapsEventListener::CheckAvailableMapsEventListener(
    Kavel::PriorityEventManager* eventManager)
    : RequestListener("CheckAvailableMapsListener", eventManager) {}

void CheckAvailableMapsEventListener::execute(Kavel::Event& event) {
    auto* request = dynamic_cast<Requests::CheckAvailableMaps*>(&event);
    if (!request) return;
    try {
        DrovaneSettings settings;
        std::string dictionary;
        DrovaneContext& context = DrovaneContext::instance();
        context.acquire();
        try {
            settings = context.getSettings();
            dictionary = context.getDictionaryDownloadPath();
        } catch (...) {
            context.release();
            throw;
        }
        context.release();
        const std::string downloads =
            KordoPlugin::stripTrailingSeparator(settings.getDownloadChartPath(), "\\/");

        // The service's own files are answered as missing files.
        KordoPlugin::FolderCache folders(KordoPlugin::HOST_ROOT);
        folders.keepOut(KordoPlugin::ownFilesOf(settings));
        FixedDrives drives;
        MapsChecked answer;
        for (const auto& map : request->getMaps2Check().getMaps())
            answer.addMap(checkMap(map, downloads, dictionary, drives, folders));
        sendResponse(new Responses::CheckAvailableMaps(request->getID(), request->getOperationId(), answer));
    } catch (...) {
        Pexo::Logger::instance().log(6, TAG, "Unexpected exception");
        sendResponse(new Responses::CheckAvailableMaps(request->getID(), request->getOperationId(),
                                                       MapsChecked(), Error("fail", "Unexpected exception")));
    }
}

}  // namespace Drovane::EventListeners
