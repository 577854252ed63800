// Reads byte ranges of files on the card of a card reader (operation code 3) and answers
// them Base64-encoded in one ReadFilesFromCard response; no Init or Progress. A cancel
// does not cut the run short: it waits for the run to end, then answers.
// Owned by its CardReaderDevice; the body runs on the handler's own thread, stop on the
// thread that delivers the cancel request.
#pragma once
#include <tuple>

#include "Drovane/FileLists.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Handlers/CardReaderOperationHandler.h"
#include "Handlers/OperationHandlerFor.h"

namespace KordoPlugin {

class CardReaderReadFilesFromCardHandler
    : public OperationHandlerFor<CardReaderReadFilesFromCardHandler, CardReaderOperationHandler,
                                 Drovane::Requests::ReadFilesFromCard,
                                 Drovane::Responses::ReadFilesFromCard,
                                 StopRule::AFTER_THE_RUN> {
public:
    static constexpr const char* CLASS_NAME = "CardReaderReadFilesFromCardHandler";
    using OperationHandlerFor::OperationHandlerFor;

protected:
    void runBody() override;
    const char* kordoErrorCode() const override { return "read_card_error"; }
    const char* kordoErrorText() const override { return "Error while reading files"; }

private:
    friend OperationHandlerFor;
    // The answer read, or none after a failure.
    std::tuple<Drovane::FilesRead> finalFields(const Drovane::Error& error);

    Drovane::FilesRead answer_;
};

}  // namespace KordoPlugin
