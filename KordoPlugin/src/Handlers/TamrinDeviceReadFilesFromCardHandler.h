// Reads byte ranges of files on the programmer's SD card (operation code 3) and answers
// them Base64-encoded in one ReadFilesFromCard answer. A stop waits for the run to end and
// then posts the cancel answer.
// Owned by its TamrinDevice; the body runs on the handler's own thread, stop() on the
// thread that delivers the cancel request.
#pragma once

#include "Drovane/Files2Read.h"
#include "Drovane/FilesRead.h"
#include "Handlers/TamrinDeviceOperationHandler.h"

namespace KordoPlugin {

class TamrinDeviceReadFilesFromCardHandler : public TamrinDeviceOperationHandler {
public:
    explicit TamrinDeviceReadFilesFromCardHandler(Device* device);

    // request: a Drovane::Requests::ReadFilesFromCard.
    void prepare(Kavel::Event& request,
                 Drovane::EventListeners::RequestListener* listener) override;
    void stop() override;

protected:
    void runBody() override;
    void postFinal(const Drovane::Error& error) override;
    const ErrorClause* deviceClause() const override;
    ErrorClause kordoClause() const override;
    bool clearStopOnStart() const override { return false; }

private:
    // Selects the media slot of the request; any other slot is refused.
    void initializeCard();

    Drovane::Files2Read files_;
    Drovane::FilesRead read_;  // the answer being built
};

}  // namespace KordoPlugin
