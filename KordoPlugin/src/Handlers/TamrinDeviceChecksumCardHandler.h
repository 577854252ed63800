// Checks the charts on a card in the programmer against the checksum each chart carries in
// its own header (operation code 1). A flash cartridge holds one image from card address
// 0, read up to its checksummed length; each listed SD-card file is checked by its chart
// header and the rest of its bytes. Nothing on this computer is read.
// Owned by its TamrinDevice; the body runs on the handler's own thread.
#pragma once
#include <cstdint>
#include <string>

#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Handlers/TamrinDeviceOperationHandler.h"
#include "Handlers/OperationHandlerFor.h"

namespace KordoPlugin {

class TamrinDeviceChecksumCardHandler
    : public OperationHandlerFor<TamrinDeviceChecksumCardHandler, TamrinDeviceOperationHandler,
                                 Drovane::Requests::ChecksumCard,
                                 Drovane::Responses::ChecksumCard> {
public:
    static constexpr const char* CLASS_NAME = "TamrinDeviceChecksumCardHandler";
    using OperationHandlerFor::OperationHandlerFor;

protected:
    void runBody() override;
    const ErrorClause* deviceClause() const override;
    ErrorClause kordoClause() const override;

private:
    std::uint64_t getFileSize(const std::string& cardPath) const;
    std::uint64_t getTotalSize() const;
    void computeFlashCardChecksum();
    void computeMediaCardChecksum();

    bool mediaFlag_ = false;
};

}  // namespace KordoPlugin
