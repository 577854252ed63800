// Compares a card in the programmer with the source files on this computer (operation
// code 5) and reports the first difference. A flash cartridge is read back in 32 KiB chunks
// at the write's physical addresses and compared with the first file under the chart-file
// rule; each SD-card file is compared by its chart header, then chunk by chunk.
// Owned by its TamrinDevice; the body runs on the handler's own thread.
#pragma once
#include <cstdint>

#include "Drovane/Files2Verify.h"
#include "Handlers/TamrinDeviceOperationHandler.h"

namespace KordoPlugin {

class TamrinDeviceVerifyCardHandler : public TamrinDeviceOperationHandler {
public:
    explicit TamrinDeviceVerifyCardHandler(Device* device);

    // request: a Drovane::Requests::VerifyCard.
    void prepare(Kavel::Event& request,
                 Drovane::EventListeners::RequestListener* listener) override;

protected:
    void runBody() override;
    void postFinal(const Drovane::Error& error) override;
    ErrorClause kordoClause() const override;

private:
    std::uint64_t getTotalSize() const;
    void verifyFlashCard();
    void verifyMediaCard();
    // Compares one SD-card file with its source; false when the run has ended (a
    // difference or a stop, both answered).
    bool verifyMediaFile(const std::string& source, const std::string& target,
                         std::vector<unsigned char>& sourceBuffer,
                         std::vector<unsigned char>& cardBuffer, std::uint64_t& compared);

    bool mediaFlag_ = false;
    Drovane::Files2Verify files_;
};

}  // namespace KordoPlugin
