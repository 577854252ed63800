// Answers the card information of a card reader (operation code 0): total and free space,
// the type "sd" and every file on the card with its size, in one CardInfo response; no
// Init or Progress. A cancel waits for the run to end, then answers.
// Owned by its CardReaderDevice; the body runs on the handler's own thread, stop on the
// thread that delivers the cancel request.
#pragma once
#include <string>
#include <tuple>

#include "Drovane/FileInformation.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Handlers/CardReaderOperationHandler.h"
#include "Handlers/OperationHandlerFor.h"

namespace KordoPlugin {

class CardReaderCardInfoHandler
    : public OperationHandlerFor<CardReaderCardInfoHandler, CardReaderOperationHandler,
                                 Drovane::Requests::CardInfo, Drovane::Responses::CardInfo,
                                 StopRule::AFTER_THE_RUN> {
public:
    static constexpr const char* CLASS_NAME = "CardReaderCardInfoHandler";
    using OperationHandlerFor::OperationHandlerFor;

protected:
    // Its own guard: every failure answers "fail" with empty fields.
    void _run() override;
    void runBody() override;
    const char* kordoErrorCode() const override { return "fail"; }
    const char* kordoErrorText() const override { return "Unexpected exception"; }

private:
    friend OperationHandlerFor;
    // total size, free space, type, id, first block, files
    using FinalFields = std::tuple<std::string, std::string, std::string, std::string,
                                   std::string, Drovane::FileInformationList>;
    FinalFields finalFields(const Drovane::Error& error);

    std::string totalSize_;
    std::string freeSpace_;
    Drovane::FileInformationList files_;
};

}  // namespace KordoPlugin
