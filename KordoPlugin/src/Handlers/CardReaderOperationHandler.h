// What the six card-reader operation handlers add to the shared operation handler: the
// guard's catch clauses with each operation's own error for a plug-in Exception, the card
// root, the eject, the 16 MiB blocks (one stop check each, and a progress answer) and the
// device's transfer buffer that they are moved through chunk by chunk.
// Owned by its CardReaderDevice like every handler; the body runs on the handler's thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "Common/KordoPluginCardListing.h"
#include "Common/KordoPluginCardReaderDevice.h"
#include "Gondal/Card.h"
#include "Handlers/OperationHandler.h"

namespace KordoPlugin {

class CardReaderOperationHandler : public OperationHandler {
public:
    // One block: 16 MiB, the unit of the stop check and of progress (the write answers
    // progress at most once per 16 MiB copied).
    static constexpr std::uint32_t BLOCK_SIZE = 16u * 1024u * 1024u;
    // The bytes of the block that starts at position of a file of size bytes.
    static std::uint32_t blockLength(std::uint64_t position, std::uint64_t size) {
        return size - position < BLOCK_SIZE ? static_cast<std::uint32_t>(size - position)
                                            : BLOCK_SIZE;
    }

    // className: the handler's class name, the middle of its log tags.
    CardReaderOperationHandler(Device* device, const char* className);

protected:
    // Where the write and the verify look for their sources.
    static constexpr SourceSearch SOURCE_SEARCH{1, 3, true};

    // Error code and text of a plug-in Exception that escapes the body.
    virtual const char* kordoErrorCode() const = 0;
    virtual const char* kordoErrorText() const = 0;

    // A plug-in Exception becomes the operation's own error, anything else "fail".
    void guardBody() override;
    // The destination below the card root.
    std::string cardDestination(const std::string& path) const override;

    // Ejects the card: flushed through the held card, which is then let go; false when the
    // eject fails (logged).
    bool ejectCard();

    // The device's transfer buffer: two chunks of CHUNK bytes, for the card and the
    // source (see CardReaderDevice::transferBuffer). Only bytes just read into it are ever
    // written or compared.
    char* cardChunk() const;
    char* sourceChunk() const;
    static constexpr std::uint32_t CHUNK = CardReaderDevice::TRANSFER_CHUNK;

    const std::string& cardRoot() const;

    // Opens the card root at the start of a run, no piece of its path followed when it is
    // a link, and holds it for the run: every call on the card goes through card() from
    // then on, never looking the path up again, and only those calls use the file-access
    // override. The folder must be the one the enumeration named (same device and inode);
    // when it is not (a link or another folder put in the card's place, or no card), it is
    // let go and every call on the card fails, and holdCard answers false (logged).
    bool holdCard();
    // The card held by this run (one that is not open when none is).
    const Gondal::Card& card() const { return *card_; }
    // Lets the held card root go (the eject needs the card closed, and so does the end of
    // the run).
    void releaseCard();
    void endRun() override { releaseCard(); }

private:
    std::unique_ptr<Gondal::Card> card_;  // the card root held by this run
};

}  // namespace KordoPlugin
