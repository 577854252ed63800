// Describes the card in one slot of the programmer (operation code 0): for the SD card its
// serial number, size, free space and every file; for a flash cartridge its technology,
// size, usable size and first 1024 bytes. Posts only the final CardInfo answer; a stop
// waits for the run to end and then posts the cancel answer.
// Owned by its TamrinDevice; the body runs on the handler's own thread, stop() on the
// thread that delivers the cancel request.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>

#include "Drovane/FileInformation.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Handlers/TamrinDeviceOperationHandler.h"
#include "Handlers/OperationHandlerFor.h"

namespace KordoPlugin {

class TamrinDeviceCardInfoHandler
    : public OperationHandlerFor<TamrinDeviceCardInfoHandler, TamrinDeviceOperationHandler,
                                 Drovane::Requests::CardInfo, Drovane::Responses::CardInfo,
                                 StopRule::AFTER_THE_RUN> {
public:
    static constexpr const char* CLASS_NAME = "TamrinDeviceCardInfoHandler";
    // A FAT folder holds at most 65 536 entries: a programmer that lists more is faulty,
    // and the listing is ended rather than followed for ever.
    static constexpr std::size_t MAX_FOLDER_ENTRIES = 65536;

    explicit TamrinDeviceCardInfoHandler(Device* device,
                                         std::size_t maxFolderEntries = MAX_FOLDER_ENTRIES)
        : OperationHandlerFor(device), maxFolderEntries_(maxFolderEntries) {}

protected:
    void runBody() override;
    const ErrorClause* deviceClause() const override;
    ErrorClause kordoClause() const override;
    const char* unexpectedLogText() const override { return "Unexpected exception!"; }

private:
    friend OperationHandlerFor;
    void take(const Drovane::Requests::CardInfo& info);
    // total size, free space, type, id, first block, files
    using FinalFields = std::tuple<std::string, std::string, std::string, std::string,
                                   std::string, Drovane::FileInformationList>;
    FinalFields finalFields(const Drovane::Error& error);

    void describeMediaCard(std::uint16_t slot);
    void describeFlashCard();
    // Appends every file below folder (depth first) to files_; a folder that cannot be
    // listed adds nothing.
    void searchFilesUnderPath(const std::string& folder, int depth);
    std::string readSdSerialNumber();

    const std::size_t maxFolderEntries_;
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
