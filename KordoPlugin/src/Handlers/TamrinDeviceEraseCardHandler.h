// Erases a card in the programmer (operation code 2). A flash cartridge is erased sector by
// sector from card address 0; a NAND cartridge is first scanned for bad blocks and given a
// new bad-block table, and its erase then skips the table block and the bad blocks. On the
// SD card the listed files are deleted.
// Owned by its TamrinDevice; the body runs on the handler's own thread.
#pragma once
#include <cstdint>
#include <string>

#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Handlers/TamrinDeviceOperationHandler.h"
#include "Handlers/OperationHandlerFor.h"

namespace KordoPlugin {

class TamrinDeviceEraseCardHandler
    : public OperationHandlerFor<TamrinDeviceEraseCardHandler, TamrinDeviceOperationHandler,
                                 Drovane::Requests::EraseCard, Drovane::Responses::EraseCard> {
public:
    static constexpr const char* CLASS_NAME = "TamrinDeviceEraseCardHandler";
    using OperationHandlerFor::OperationHandlerFor;

protected:
    void runBody() override;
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
};

}  // namespace KordoPlugin
