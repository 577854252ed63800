/*
 * Runs an operation's body behind one set of catch clauses and manages the card root it works on.
 * A body calls holdCard first; after a true answer it reaches the card through card(), until
 * ejectCard or the end of the run lets the root go. The root's path and the transfer buffer come
 * from the device, so this class itself keeps nothing but the opened card.
 */
#include "Handlers/CardReaderOperationHandler.h"

#include <exception>
#include <string>

#include "Common/KordoPluginCardReaderDevice.h"
#include "Common/KordoPluginException.h"
#include "Common/KordoPluginFileUtils.h"
#include "Common/KordoPluginWin32StorageManager.h"

namespace KordoPlugin {

CardReaderOperationHandler::CardReaderOperationHandler(Device* device, const char* className)
    : OperationHandler(device, className), card_(std::make_unique<Gondal::Card>()) {}

void CardReaderOperationHandler::guardBody() {
    try {
        runBody();
    } catch (const Exception& e) {
        log(6, "_run", "Caught Kordo exception: " + e.getDescription());
        fail(kordoErrorCode(), kordoErrorText());
    } catch (const std::exception& e) {
        // The platform's file errors name the file and the system's reason: the log says
        // which file failed and why, the answer stays the same.
        log(6, "_run", std::string("Unexpected exception: ") + e.what());
        fail("fail", "Unexpected exception");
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
    const bool ejected = Win32StorageManager::ejectVolume(stripTrailingSeparator(name, "\\/"), card_.get());
    // Let go after a failed eject as well, so nothing can use the card from here on until holdCard
    // opens it again.
    releaseCard();
    if (ejected) return true;
    log(6, "_run", "Failed to eject volume " + name);
    return false;
}

char* CardReaderOperationHandler::cardChunk() const {
    return static_cast<CardReaderDevice*>(getDevice())->transferBuffer();
}

char* CardReaderOperationHandler::sourceChunk() const { return cardChunk() + CHUNK; }

const std::string& CardReaderOperationHandler::cardRoot() const { return getDevice()->getName(); }

bool CardReaderOperationHandler::holdCard() {
    card_.reset();
    card_ = std::make_unique<Gondal::Card>(cardRoot());
    FolderIdentity named, held;
    // Both identities must be read: a failure of either counts as a different folder, and unfilled
    // values are never compared.
    if (static_cast<CardReaderDevice*>(getDevice())->cardIdentity(named) &&
        card_->identity(held.device, held.inode) && held == named) {
        return true;
    }
    // Released but not destroyed, so card() still has an object to refer to.
    card_->release();
    log(6, "_run", "Another folder is in the place of the card " + cardRoot());
    return false;
}

void CardReaderOperationHandler::releaseCard() { card_->release(); }

}  // namespace KordoPlugin
