// Writes charts to a card in the programmer (operation code 6). A flash cartridge gets the
// request's first file as one image, in 32 KiB chunks at physical addresses (through the
// bad-block table on NAND), with its first 2048 bytes held back and written last. The SD
// card gets every file under a "_TMP" name, renamed to its final name once all are written.
// Owned by its TamrinDevice; the body runs on the handler's own thread.
#pragma once
#include <cstdint>
#include <string>

#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Handlers/TamrinDeviceOperationHandler.h"
#include "Handlers/OperationHandlerFor.h"

namespace KordoPlugin {

class TamrinDeviceWriteCardHandler
    : public OperationHandlerFor<TamrinDeviceWriteCardHandler, TamrinDeviceOperationHandler,
                                 Drovane::Requests::WriteCard, Drovane::Responses::WriteCard> {
public:
    static constexpr const char* CLASS_NAME = "TamrinDeviceWriteCardHandler";
    using OperationHandlerFor::OperationHandlerFor;
    // The first bytes of a flash image, written after every other byte.
    static constexpr std::uint32_t HELD_BACK_SIZE = 2048;

protected:
    void runBody() override;
    ErrorClause kordoClause() const override;

private:
    void writeFlashCard();
    void writeMediaCard();
    // Writes length bytes at card address on, in pieces that never cross a NAND block.
    void writeFlash(std::uint32_t cardAddress, const unsigned char* data, std::uint32_t length);
    // Gives a staging file its final name; a final name already taken is freed first when
    // the programmer does not replace it.
    void renameMediaFile(const std::string& staging, const std::string& target);

    bool mediaFlag_ = false;
};

}  // namespace KordoPlugin
