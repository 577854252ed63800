// Checks chart files on the card of a card reader against the checksum stored in their own
// header (operation code 1), reading each file whole in 16 MiB blocks through a
// KorbChecksummer. The first wrong checksum ends the run.
// Owned by its CardReaderDevice; the body runs on the handler's own thread.
#pragma once
#include <cstdint>

#include "Drovane/Files2Checksum.h"
#include "Handlers/CardReaderOperationHandler.h"

namespace KordoPlugin {

class CardReaderChecksumCardHandler : public CardReaderOperationHandler {
public:
    explicit CardReaderChecksumCardHandler(Device* device);

    // request: a Drovane::Requests::ChecksumCard.
    void prepare(Kavel::Event& request,
                 Drovane::EventListeners::RequestListener* listener) override;

protected:
    void runBody() override;
    void postFinal(const Drovane::Error& error) override;
    const char* kordoErrorCode() const override { return "checksum_card_error"; }
    const char* kordoErrorText() const override { return "Error while computing checksum"; }

private:
    std::uint64_t getTotalSize() const;

    Drovane::Files2Checksum files_;
};

}  // namespace KordoPlugin
