// Checks the charts on a card in the programmer against the checksum each chart carries in
// its own header (operation code 1). A flash cartridge holds one image from card address
// 0, read up to its checksummed length; each listed SD-card file is checked by its chart
// header and the rest of its bytes. Nothing on this computer is read.
// Owned by its TamrinDevice; the body runs on the handler's own thread.
#pragma once
#include <cstdint>
#include <string>

#include "Drovane/Files2Checksum.h"
#include "Handlers/TamrinDeviceOperationHandler.h"

namespace KordoPlugin {

class TamrinDeviceChecksumCardHandler : public TamrinDeviceOperationHandler {
public:
    explicit TamrinDeviceChecksumCardHandler(Device* device);

    // request: a Drovane::Requests::ChecksumCard.
    void prepare(Kavel::Event& request,
                 Drovane::EventListeners::RequestListener* listener) override;

protected:
    void runBody() override;
    void postFinal(const Drovane::Error& error) override;
    const ErrorClause* deviceClause() const override;
    ErrorClause kordoClause() const override;

private:
    std::uint64_t getFileSize(const std::string& cardPath) const;
    std::uint64_t getTotalSize() const;
    void computeFlashCardChecksum();
    void computeMediaCardChecksum();

    bool mediaFlag_ = false;
    Drovane::Files2Checksum files_;
};

}  // namespace KordoPlugin
