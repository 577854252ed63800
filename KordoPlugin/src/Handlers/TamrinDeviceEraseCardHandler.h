// Erases a card in the programmer (operation code 2). A flash cartridge is erased sector by
// sector from card address 0; a NAND cartridge is first scanned for bad blocks and given a
// new bad-block table, and its erase then skips the table block and the bad blocks. On the
// SD card the listed files are deleted.
// Owned by its TamrinDevice; the body runs on the handler's own thread.
#pragma once
#include <cstdint>
#include <string>

#include "Drovane/Files2Erase.h"
#include "Handlers/TamrinDeviceOperationHandler.h"

namespace KordoPlugin {

class TamrinDeviceEraseCardHandler : public TamrinDeviceOperationHandler {
public:
    explicit TamrinDeviceEraseCardHandler(Device* device);

    // request: a Drovane::Requests::EraseCard.
    void prepare(Kavel::Event& request,
                 Drovane::EventListeners::RequestListener* listener) override;

protected:
    void runBody() override;
    void postFinal(const Drovane::Error& error) override;
    const ErrorClause* deviceClause() const override;
    ErrorClause kordoClause() const override;

private:
    void eraseFlashCard();
    void eraseMediaCard();
    // Scans the NAND cartridge and writes its new bad-block table; false when stopped
    // (the stop has been answered).
    bool formatNand(std::uint32_t cardSize);
    std::uint64_t getFileSize(const std::string& cardPath) const;

    bool mediaFlag_ = false;
    Drovane::Files2Erase files_;
};

}  // namespace KordoPlugin
