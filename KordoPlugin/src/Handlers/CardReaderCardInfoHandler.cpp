/*
 * Collects a card's total size, free space and file list and hands them over as one final answer.
 * _run empties the result fields, lets runBody fill them, and turns any exception into a "fail"
 * error, so the answer is posted on both paths. finalFields then shapes the fields for the
 * response.
 */
#include "Handlers/CardReaderCardInfoHandler.h"

#include <memory>
#include <utility>

#include "Common/KordoPluginCardReaderDevice.h"
#include "Common/KordoPluginException.h"
#include "Common/KordoPluginFileUtils.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Gondal/Win32FileSystem.h"

namespace KordoPlugin {

void CardReaderCardInfoHandler::_run() {
    totalSize_.clear();
    freeSpace_.clear();
    files_.clear();
    Drovane::Error error;
    try {
        runBody();
    } catch (...) {
        log(6, "_run", "Unexpected exception during CardInfo!");
        // The body may throw after filling some fields, so all are emptied again and a failed
        // answer carries no partial result.
        totalSize_.clear();
        freeSpace_.clear();
        files_.clear();
        error = Drovane::Error("fail", "Unexpected exception");
    }
    postFinalWhenReady(error);
}

void CardReaderCardInfoHandler::runBody() {
    const std::string& root = cardRoot();
    // Only this card is listed: a link or folder put in its root's place lists nothing.
    if (!holdCard()) {
        KORDO_THROW(Exceptions::WrongArgument, "Not the card " + root,
                    KORDO_SOURCE("CardReaderCardInfoHandler"), "KordoPlugin::CardReaderCardInfoHandler::_run");
    }
    // One walk gives every file with its size: no file is opened.
    std::vector<Gondal::Win32FileSystem::FileSize> found = card().listFileSizes();
    freeSpace_ = std::to_string(card().freeSpace());
    totalSize_ = std::to_string(card().totalSpace());
    files_.reserve(found.size());
    for (auto& file : found) files_.emplace_back(std::move(file.path), std::to_string(file.size));
}

CardReaderCardInfoHandler::FinalFields CardReaderCardInfoHandler::finalFields(
    const Drovane::Error& error) {
    const bool ok = error.isSuccess();
    // Moves the list out and leaves files_ empty, so a second call would return no files.
    return {totalSize_, freeSpace_, ok ? "sd" : "", "", "", std::exchange(files_, {})};
}

std::unique_ptr<CommandHandler> makeCardReaderCardInfoHandler(Device* device) {
    return std::make_unique<CardReaderCardInfoHandler>(device);
}

}  // namespace KordoPlugin
