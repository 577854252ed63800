#include "Handlers/CardReaderEraseCardHandler.h"

#include <vector>

#include "Common/KordoPluginCardReaderDevice.h"
#include "Common/KordoPluginFileUtils.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Gondal/Card.h"

namespace KordoPlugin {

namespace {

const char* const STATUS_ERASING = "erasing";
// Deeper folders are never treated as empty.
constexpr int MAX_DEPTH = 64;

// True when the folder rel on the card holds nothing but folders that are themselves empty
// in this sense. Nothing is followed: a link is not a folder.
bool holdsOnlyEmptyFolders(const Gondal::Card& card, const std::string& rel, int depth) {
    if (depth > MAX_DEPTH) return false;
    std::vector<std::string> folders;
    if (!card.onlyFoldersIn(rel, folders)) return false;
    for (const auto& name : folders) {
        if (!holdsOnlyEmptyFolders(card, rel + "/" + name, depth + 1)) return false;
    }
    return true;
}

// Removes the empty folders below rel and then rel itself, each with a plain
// (non-recursive) remove that fails on a folder that is not empty.
void removeEmptyTree(const Gondal::Card& card, const std::string& rel, int depth) {
    if (depth > MAX_DEPTH) return;
    for (const auto& entry : card.list(rel)) {
        if (entry.kind == Gondal::Beneath::Kind::DIRECTORY)
            removeEmptyTree(card, rel + "/" + entry.name, depth + 1);
    }
    card.removeFolder(rel);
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

void CardReaderEraseCardHandler::removeFolderOf(const std::string& rel) const {
    std::vector<std::string> pieces = folderPieces(rel);
    if (pieces.empty()) return;  // a file at the root: the root stays
    std::string folder;
    for (const auto& piece : pieces) folder += (folder.empty() ? "" : "/") + piece;
    if (card().kindOf(folder) != Gondal::Beneath::Kind::DIRECTORY) return;
    if (holdsOnlyEmptyFolders(card(), folder, 0)) removeEmptyTree(card(), folder, 0);
}

void CardReaderEraseCardHandler::runBody() {
    // Every file goes from this card: a folder or link put in its root's place meanwhile
    // is never erased from.
    if (!holdCard()) {
        fail("delete_error", "Unable to delete file");
        return;
    }
    const std::uint64_t total = totalSize([this](const std::string& rel) {
        return fileSizeOf(card(), cardPath(cardRoot(), rel));
    });
    post(new Drovane::Responses::EraseCardInit(eventId(), operationId(), total, STATUS_ERASING));
    std::uint64_t bytesDeleted = 0;
    for (const auto& rel : files_.getFiles()) {
        const std::string path = cardPath(cardRoot(), rel);
        const Gondal::Card::Group erasing(card());
        const std::uint64_t size = fileSizeOf(card(), path);
        if (abortWhenStopped("_run", "Requested to cancel", "Erase aborted")) return;
        std::string reason;
        if (!deleteFile(card(), path, reason)) {
            log(6, "_run", "Unable to delete file " + path + ": " + reason);
            fail("delete_error", "Unable to delete file");
            return;
        }
        removeFolderOf(rel);
        bytesDeleted += size;
        post(new Drovane::Responses::EraseCardProgress(eventId(), operationId(), bytesDeleted,
                                                       path, STATUS_ERASING));
    }
}

std::unique_ptr<CommandHandler> makeCardReaderEraseCardHandler(Device* device) {
    return std::make_unique<CardReaderEraseCardHandler>(device);
}

}  // namespace KordoPlugin
