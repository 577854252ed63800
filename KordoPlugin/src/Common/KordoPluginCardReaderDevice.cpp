/*
 * Presents a removable card reader as a device with one SD slot and a handler for each operation
 * it offers. Starting an operation is left to the base class, which picks the handler by its code
 * and refuses while another one runs. The object also keeps a reusable transfer buffer and, under
 * its own mutex, the identity of the card last noted at its root.
 */
#include "Common/KordoPluginCardReaderDevice.h"

#include <cstdlib>
#include <new>

#include "Common/KordoPluginCommandHandler.h"
#include "Common/KordoPluginException.h"
#include "Drovane/DeviceInfo.h"
#include "Drovane/SlotInfo.h"
#include "Gondal/Card.h"

namespace KordoPlugin {

namespace {
const char* const SOURCE = KORDO_SOURCE("KordoPluginCardReaderDevice");
}

CardReaderDevice::CardReaderDevice(const std::string& root)
    : Device(root, Drovane::DeviceInfo::DEVICE_TYPE_COMMERCIAL_READER) {
    addSlot(Drovane::SlotInfo(root, Drovane::SlotInfo::SLOT_TYPE_SD));
    addHandler(OPERATION_CARD_INFO, makeCardReaderCardInfoHandler(this));
    addHandler(OPERATION_CHECKSUM, makeCardReaderChecksumCardHandler(this));
    addHandler(OPERATION_READ_FILES, makeCardReaderReadFilesFromCardHandler(this));
    addHandler(OPERATION_ERASE, makeCardReaderEraseCardHandler(this));
    addHandler(OPERATION_WRITE, makeCardReaderWriteCardHandler(this));
    addHandler(OPERATION_VERIFY, makeCardReaderVerifyCardHandler(this));
    noteCardIdentity();
}

CardReaderDevice::~CardReaderDevice() {
    // A vanished volume may still have an operation running: end it before its handler
    // goes.
    stopAndJoin();
    clearSlots();
    clearHandlers();
}

void CardReaderDevice::executeOperation(OperationCode code, const std::string& operationId,
                                        Kavel::Event& request,
                                        Drovane::EventListeners::RequestListener* listener) {
    // The final false means that the updating state does not refuse a start; only the busy state
    // does.
    startOperation(code, operationId, request, listener, SOURCE,
                   "KordoPlugin::CardReaderDevice::executeOperation", false);
}

// Allocated on first use and kept for the life of the device, so the bytes are zero only the first
// time; later callers find what was left there.
char* CardReaderDevice::transferBuffer() {
    if (!transfer_) {
        // calloc, not new char[](): fresh pages are zero already and are not written here,
        // so a small operation does not make the whole buffer resident.
        transfer_.reset(static_cast<char*>(std::calloc(2 * std::size_t(TRANSFER_CHUNK), 1)));
        if (!transfer_) throw std::bad_alloc();
    }
    return transfer_.get();
}

// The card is queried before the lock is taken, so a slow reader does not hold up cardIdentity().
// A failed query clears identified_, and the previous card no longer counts.
void CardReaderDevice::noteCardIdentity() {
    FolderIdentity identity;
    const bool found = Gondal::Card::identityOf(getName(), identity.device, identity.inode);
    std::lock_guard<std::mutex> lock(identityMutex_);
    identity_ = identity;
    identified_ = found;
}

// Identity and flag are copied under one lock, so they belong to the same query.
bool CardReaderDevice::cardIdentity(FolderIdentity& identity) const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    identity = identity_;
    return identified_;
}

// The buffer comes from calloc, so it must go back through free and not delete.
void CardReaderDevice::Free::operator()(char* bytes) const { std::free(bytes); }

}  // namespace KordoPlugin
