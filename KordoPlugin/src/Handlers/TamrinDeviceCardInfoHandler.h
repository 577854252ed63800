// Describes the card in one slot of the programmer (operation code 0): for the SD card its
// serial number, size, free space and every file; for a flash cartridge its technology,
// size, usable size and first 1024 bytes. Posts only the final CardInfo answer; a stop
// waits for the run to end and then posts the cancel answer.
// Owned by its TamrinDevice; the body runs on the handler's own thread, stop() on the
// thread that delivers the cancel request.
#pragma once
#include <cstdint>
#include <string>

#include "Drovane/FileInformation.h"
#include "Handlers/TamrinDeviceOperationHandler.h"

namespace KordoPlugin {

class TamrinDeviceCardInfoHandler : public TamrinDeviceOperationHandler {
public:
    explicit TamrinDeviceCardInfoHandler(Device* device);

    // request: a Drovane::Requests::CardInfo.
    void prepare(Kavel::Event& request,
                 Drovane::EventListeners::RequestListener* listener) override;
    // Waits until a running card information has been answered, then posts
    // CancelOperation.
    void stop() override;

protected:
    void runBody() override;
    void postFinal(const Drovane::Error& error) override;
    const ErrorClause* deviceClause() const override;
    ErrorClause kordoClause() const override;
    const char* unexpectedLogText() const override { return "Unexpected exception!"; }
    bool clearStopOnStart() const override { return false; }

private:
    void describeMediaCard(std::uint16_t slot);
    void describeFlashCard();
    // Appends every file below folder (depth first) to files_; a folder that cannot be
    // listed adds nothing.
    void searchFilesUnderPath(const std::string& folder, int depth);
    std::string readSdSerialNumber();

    std::string deviceName_;
    std::string slotName_;
    // The answer being built.
    std::string totalSize_;
    std::string freeSpace_;
    std::string cardType_;
    std::string cardId_;
    std::string firstBlock_;
    Drovane::FileInformationList files_;
};

}  // namespace KordoPlugin
