#include "Handlers/CardReaderOperationHandler.h"

#include "Common/KordoPluginCardReaderDevice.h"
#include "Common/KordoPluginException.h"
#include "Common/KordoPluginFileUtils.h"
#include "Common/KordoPluginWin32StorageManager.h"

namespace KordoPlugin {

CardReaderOperationHandler::CardReaderOperationHandler(Device* device, const char* className)
    : OperationHandler(device, className) {}

void CardReaderOperationHandler::guardBody() {
    try {
        runBody();
    } catch (const Exception& e) {
        log(6, "_run", "Caught Kordo exception: " + e.getDescription());
        fail(kordoErrorCode(), kordoErrorText());
    } catch (...) {
        log(6, "_run", "Unexpected exception");
        fail("fail", "Unexpected exception");
    }
}

std::string CardReaderOperationHandler::cardDestination(const std::string& path) const {
    return cardPath(cardRoot(), path);
}

bool CardReaderOperationHandler::ejectCard() {
    const std::string& name = cardRoot();
    if (Win32StorageManager::ejectVolume(stripTrailingSeparator(name, "\\/"))) return true;
    log(6, "_run", "Failed to eject volume " + name);
    return false;
}

char* CardReaderOperationHandler::cardChunk() const {
    return static_cast<CardReaderDevice*>(getDevice())->transferBuffer();
}

char* CardReaderOperationHandler::sourceChunk() const { return cardChunk() + CHUNK; }

const std::string& CardReaderOperationHandler::cardRoot() const { return getDevice()->getName(); }

void CardReaderOperationHandler::noteCard() {
    cardFound_ = folderIdentity(cardRoot(), "", card_);
}

bool CardReaderOperationHandler::cardReplaced() {
    FolderIdentity now;
    if (cardFound_ && folderIdentity(cardRoot(), "", now) && now == card_) return false;
    log(6, "_run", "Another folder is in the place of the card " + cardRoot());
    return true;
}

}  // namespace KordoPlugin
