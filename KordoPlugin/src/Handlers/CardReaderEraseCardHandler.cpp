#include "Handlers/CardReaderEraseCardHandler.h"

#include <vector>

#include "Common/KordoPluginCardReaderDevice.h"
#include "Common/KordoPluginFileUtils.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Gondal/Win32FileSystem.h"

namespace KordoPlugin {

namespace {

const char* const STATUS_ERASING = "erasing";
// Deeper folders are never treated as empty.
constexpr int MAX_DEPTH = 64;

// True when the folder holds nothing but folders that are themselves empty in this sense.
bool holdsOnlyEmptyFolders(const std::string& folder, int depth) {
    if (depth > MAX_DEPTH) return false;
    for (const auto& entry : Gondal::Win32FileSystem::listDirectory(folder)) {
        if (entry.name == "." || entry.name == "..") continue;
        // A file, or a link (which is not followed and is never removed), keeps the folder.
        if (!entry.isDirectory || entry.isSymbolicLink) return false;
        if (!holdsOnlyEmptyFolders(joinPath(folder, entry.name), depth + 1)) return false;
    }
    return true;
}

// Removes the empty folders below folder and then folder itself, each with a plain
// (non-recursive) remove that fails on a folder that is not empty.
void removeEmptyTree(const std::string& folder, int depth) {
    if (depth > MAX_DEPTH) return;
    for (const auto& entry : Gondal::Win32FileSystem::listDirectory(folder)) {
        if (entry.name == "." || entry.name == ".." || !entry.isDirectory || entry.isSymbolicLink)
            continue;
        removeEmptyTree(joinPath(folder, entry.name), depth + 1);
    }
    Gondal::Win32FileSystem::removeDirectory(folder);
}

// The folder pieces of a card-relative file path: every piece but the file name, without
// empty and "." pieces.
std::vector<std::string> folderPieces(const std::string& rel) {
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    while (start <= rel.size()) {
        std::string::size_type end = rel.find_first_of("\\/", start);
        if (end == std::string::npos) end = rel.size();
        std::string piece = rel.substr(start, end - start);
        if (!piece.empty() && piece != ".") pieces.push_back(piece);
        start = end + 1;
    }
    if (!pieces.empty()) pieces.pop_back();  // the file name
    return pieces;
}

}  // namespace

CardReaderEraseCardHandler::CardReaderEraseCardHandler(Device* device)
    : CardReaderOperationHandler(device, "CardReaderEraseCardHandler") {}

CardReaderEraseCardHandler::~CardReaderEraseCardHandler() { waitUntilFinished(); }

void CardReaderEraseCardHandler::prepare(Kavel::Event& request,
                                         Drovane::EventListeners::RequestListener* listener) {
    auto& erase = dynamic_cast<Drovane::Requests::EraseCard&>(request);
    takeRequest(erase, listener);
    files_ = erase.getFiles2Erase();
}

std::uint64_t CardReaderEraseCardHandler::getTotalSize() const {
    std::uint64_t total = 0;
    for (const auto& rel : files_.getFiles()) total += fileSizeOf(cardPath(cardRoot(), rel));
    return total;
}

void CardReaderEraseCardHandler::removeFolderOf(const std::string& rel) const {
    std::vector<std::string> pieces = folderPieces(rel);
    if (pieces.empty()) return;  // a file at the root: the root stays
    std::string folder = cardRoot();
    for (const auto& piece : pieces) folder = joinPath(folder, piece);
    if (!Gondal::Win32FileSystem::isDirectory(folder)) return;
    if (holdsOnlyEmptyFolders(folder, 0)) removeEmptyTree(folder, 0);
}

void CardReaderEraseCardHandler::runBody() {
    post(new Drovane::Responses::EraseCardInit(eventId(), operationId(), getTotalSize(),
                                               STATUS_ERASING));
    std::uint64_t bytesDeleted = 0;
    for (const auto& rel : files_.getFiles()) {
        const std::string path = cardPath(cardRoot(), rel);
        const std::uint64_t size = fileSizeOf(path);
        if (abortWhenStopped("_run", "Requested to cancel", "Erase aborted")) return;
        if (!deleteFile(path)) {
            log(6, "_run", "Unable to delete file " + path);
            fail("delete_error", "Unable to delete file");
            return;
        }
        removeFolderOf(rel);
        bytesDeleted += size;
        post(new Drovane::Responses::EraseCardProgress(eventId(), operationId(), bytesDeleted,
                                                       path, STATUS_ERASING));
    }
}

void CardReaderEraseCardHandler::postFinal(const Drovane::Error& error) {
    post(new Drovane::Responses::EraseCard(eventId(), operationId(), error));
}

std::unique_ptr<CommandHandler> makeCardReaderEraseCardHandler(Device* device) {
    return std::make_unique<CardReaderEraseCardHandler>(device);
}

}  // namespace KordoPlugin
