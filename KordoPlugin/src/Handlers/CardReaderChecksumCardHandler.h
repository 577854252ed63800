// Checks chart files on the card of a card reader against the checksum stored in their own
// header (operation code 1), reading each file whole in 16 MiB blocks through a
// KorbChecksummer. The first wrong checksum ends the run.
// Owned by its CardReaderDevice; the body runs on the handler's own thread.
#pragma once
#include <cstdint>

#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Handlers/CardReaderOperationHandler.h"
#include "Handlers/OperationHandlerFor.h"

namespace KordoPlugin {

class CardReaderChecksumCardHandler
    : public OperationHandlerFor<CardReaderChecksumCardHandler, CardReaderOperationHandler,
                                 Drovane::Requests::ChecksumCard,
                                 Drovane::Responses::ChecksumCard> {
public:
    static constexpr const char* CLASS_NAME = "CardReaderChecksumCardHandler";
    using OperationHandlerFor::OperationHandlerFor;

protected:
    void runBody() override;
    const char* kordoErrorCode() const override { return "checksum_card_error"; }
    const char* kordoErrorText() const override { return "Error while computing checksum"; }

};

}  // namespace KordoPlugin
