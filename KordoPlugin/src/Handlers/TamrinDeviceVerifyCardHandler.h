// Compares a card in the programmer with the source files on this computer (operation
// code 5) and reports the first difference. A flash cartridge is read back in 32 KiB chunks
// at the write's physical addresses and compared with the first file under the chart-file
// rule; each SD-card file is compared by its chart header, then chunk by chunk.
// Owned by its TamrinDevice; the body runs on the handler's own thread.
#pragma once
#include <cstdint>

#include "Common/PageBuffer.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Handlers/TamrinDeviceOperationHandler.h"
#include "Handlers/OperationHandlerFor.h"

namespace KordoPlugin {

class TamrinDeviceVerifyCardHandler
    : public OperationHandlerFor<TamrinDeviceVerifyCardHandler, TamrinDeviceOperationHandler,
                                 Drovane::Requests::VerifyCard, Drovane::Responses::VerifyCard> {
public:
    static constexpr const char* CLASS_NAME = "TamrinDeviceVerifyCardHandler";
    using OperationHandlerFor::OperationHandlerFor;

protected:
    void runBody() override;
    ErrorClause kordoClause() const override;

private:
    void verifyFlashCard();
    void verifyMediaCard();
    // Compares one SD-card file with its source; false when the run has ended (a
    // difference or a stop, both answered).
    bool verifyMediaFile(const std::string& source, const std::string& target,
                         PageBuffer& sourceBuffer,
                         PageBuffer& cardBuffer, std::uint64_t& compared);

    bool mediaFlag_ = false;
};

}  // namespace KordoPlugin
