// Answers the card information of a card reader (operation code 0): total and free space,
// the type "sd" and every file on the card with its size, in one CardInfo response; no
// Init or Progress. A cancel waits for the run to end, then answers.
// Owned by its CardReaderDevice; the body runs on the handler's own thread, stop on the
// thread that delivers the cancel request.
#pragma once
#include <string>

#include "Drovane/FileInformation.h"
#include "Handlers/CardReaderOperationHandler.h"

namespace KordoPlugin {

class CardReaderCardInfoHandler : public CardReaderOperationHandler {
public:
    explicit CardReaderCardInfoHandler(Device* device);

    // request: a Drovane::Requests::CardInfo.
    void prepare(Kavel::Event& request,
                 Drovane::EventListeners::RequestListener* listener) override;
    // Waits until a running query has posted its answer, then posts CancelOperation.
    void stop() override;

protected:
    // Its own guard: every failure answers "fail" with empty fields.
    void _run() override;
    void runBody() override;
    void postFinal(const Drovane::Error& error) override;
    const char* kordoErrorCode() const override { return "fail"; }
    const char* kordoErrorText() const override { return "Unexpected exception"; }
    bool clearStopOnStart() const override { return false; }

private:
    std::string totalSize_;
    std::string freeSpace_;
    Drovane::FileInformationList files_;
};

}  // namespace KordoPlugin
