// A card reader: a removable volume whose drive root R (a mount point here) is the
// device's name; its SD card is reached through the file system. Created and owned by the
// CardReaderEnumerator (through shared_ptr) while its volume is seen.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Common/KordoPluginCardListing.h"
#include "Common/KordoPluginDevice.h"

namespace KordoPlugin {

class CardReaderDevice : public Device {
public:
    // One slot (R, SLOT_TYPE_SD) and the handlers for 0, 1, 3, 2, 6 and 5.
    explicit CardReaderDevice(const std::string& root);
    // Cancels a running operation and joins its thread before the handlers are freed.
    ~CardReaderDevice() override;

    // Refuses only the busy state.
    void executeOperation(OperationCode code, const std::string& operationId,
                          Kavel::Event& request,
                          Drovane::EventListeners::RequestListener* listener) override;

    // Bytes of one transfer chunk: small enough to stay in the processor's cache between
    // the read and the write or the sum.
    static constexpr std::uint32_t TRANSFER_CHUNK = 1024u * 1024u;
    // The transfer buffer of this reader's operations: TRANSFER_CHUNK bytes for the card
    // and as many for the source, allocated zero-filled at the first use and kept for
    // every later operation; its pages take memory only once an operation has used them.
    // Operations on one reader never overlap, so only the running operation's thread calls
    // this and uses the buffer.
    char* transferBuffer();

    // The card root's folder as the enumeration saw it last (the root's last piece not
    // followed when it is a link): noted when the reader is made and again by every
    // enumeration that still lists it. An operation works only on that folder. Any thread.
    void noteCardIdentity();
    // False when the root was no folder (a link, missing) when last noted.
    bool cardIdentity(FolderIdentity& identity) const;

private:
    mutable std::mutex identityMutex_;  // guards identity_ and identified_
    FolderIdentity identity_;
    bool identified_ = false;
    struct Free {
        void operator()(char* bytes) const;
    };
    std::unique_ptr<char, Free> transfer_;
};

// Handler factories, one per operation code, each defined next to its handler class in
// src/Handlers/.
std::unique_ptr<CommandHandler> makeCardReaderCardInfoHandler(Device* device);
std::unique_ptr<CommandHandler> makeCardReaderChecksumCardHandler(Device* device);
std::unique_ptr<CommandHandler> makeCardReaderReadFilesFromCardHandler(Device* device);
std::unique_ptr<CommandHandler> makeCardReaderEraseCardHandler(Device* device);
std::unique_ptr<CommandHandler> makeCardReaderWriteCardHandler(Device* device);
std::unique_ptr<CommandHandler> makeCardReaderVerifyCardHandler(Device* device);

}  // namespace KordoPlugin
