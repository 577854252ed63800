// Reads byte ranges of files on the programmer's SD card (operation code 3) and answers
// them Base64-encoded in one ReadFilesFromCard answer. A stop waits for the run to end and
// then posts the cancel answer.
// Owned by its TamrinDevice; the body runs on the handler's own thread, stop() on the
// thread that delivers the cancel request.
#pragma once
#include <tuple>

#include "Drovane/FileLists.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Handlers/TamrinDeviceOperationHandler.h"
#include "Handlers/OperationHandlerFor.h"

namespace KordoPlugin {

class TamrinDeviceReadFilesFromCardHandler
    : public OperationHandlerFor<TamrinDeviceReadFilesFromCardHandler, TamrinDeviceOperationHandler,
                                 Drovane::Requests::ReadFilesFromCard,
                                 Drovane::Responses::ReadFilesFromCard,
                                 StopRule::AFTER_THE_RUN> {
public:
    static constexpr const char* CLASS_NAME = "TamrinDeviceReadFilesFromCardHandler";
    using OperationHandlerFor::OperationHandlerFor;

protected:
    void runBody() override;
    const ErrorClause* deviceClause() const override;
    ErrorClause kordoClause() const override;

private:
    friend OperationHandlerFor;
    // The answer read, or none after a failure.
    std::tuple<Drovane::FilesRead> finalFields(const Drovane::Error& error);

    // Selects the media slot of the request; any other slot is refused.
    void initializeCard();

    Drovane::FilesRead read_;  // the answer being built
};

}  // namespace KordoPlugin
