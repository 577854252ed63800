// What the six card-reader operation handlers add to the shared operation handler: the
// guard's catch clauses with each operation's own error for a plug-in Exception, the card
// root, the eject and the 16 MiB transfer blocks.
// Owned by its CardReaderDevice like every handler; the body runs on the handler's thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "Handlers/OperationHandler.h"

namespace KordoPlugin {

class CardReaderOperationHandler : public OperationHandler {
public:
    // One transfer block: 16 MiB.
    static constexpr std::uint32_t BLOCK_SIZE = 16u * 1024u * 1024u;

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

    // The device's drive root less one trailing separator, as the eject wants it; false
    // when the eject fails (logged).
    bool ejectCard();

    // A zero-filled 16 MiB block.
    static std::unique_ptr<char[]> newBlock();

    const std::string& cardRoot() const;
};

}  // namespace KordoPlugin
