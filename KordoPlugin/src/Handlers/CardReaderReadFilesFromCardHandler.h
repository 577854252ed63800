// Reads byte ranges of files on the card of a card reader (operation code 3) and answers
// them Base64-encoded in one ReadFilesFromCard response; no Init or Progress. A cancel
// does not cut the run short: it waits for the run to end, then answers.
// Owned by its CardReaderDevice; the body runs on the handler's own thread, stop on the
// thread that delivers the cancel request.
#pragma once
#include "Drovane/Files2Read.h"
#include "Drovane/FilesRead.h"
#include "Handlers/CardReaderOperationHandler.h"

namespace KordoPlugin {

class CardReaderReadFilesFromCardHandler : public CardReaderOperationHandler {
public:
    explicit CardReaderReadFilesFromCardHandler(Device* device);

    // request: a Drovane::Requests::ReadFilesFromCard.
    void prepare(Kavel::Event& request,
                 Drovane::EventListeners::RequestListener* listener) override;
    // Waits until a running read has posted its answer, then posts CancelOperation.
    void stop() override;

protected:
    void runBody() override;
    void postFinal(const Drovane::Error& error) override;
    const char* kordoErrorCode() const override { return "read_card_error"; }
    const char* kordoErrorText() const override { return "Error while reading files"; }
    bool clearStopOnStart() const override { return false; }

private:
    Drovane::Files2Read files_;
    Drovane::FilesRead answer_;
};

}  // namespace KordoPlugin
