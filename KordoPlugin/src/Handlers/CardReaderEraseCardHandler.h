// Deletes the listed files from the card of a card reader (operation code 2). After each
// delete, the file's folder goes too when nothing but empty folders remain in it; they
// are removed bottom-up, one empty folder at a time, so no file that was not listed is
// ever deleted, and the card's root is never removed.
// Owned by its CardReaderDevice; the body runs on the handler's own thread.
#pragma once
#include <cstdint>
#include <string>

#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Handlers/CardReaderOperationHandler.h"
#include "Handlers/OperationHandlerFor.h"

namespace KordoPlugin {

class CardReaderEraseCardHandler
    : public OperationHandlerFor<CardReaderEraseCardHandler, CardReaderOperationHandler,
                                 Drovane::Requests::EraseCard, Drovane::Responses::EraseCard> {
public:
    static constexpr const char* CLASS_NAME = "CardReaderEraseCardHandler";
    using OperationHandlerFor::OperationHandlerFor;

protected:
    void runBody() override;
    const char* kordoErrorCode() const override { return "delete_error"; }
    const char* kordoErrorText() const override { return "Error while deleting files"; }

private:
    // Removes the folder of the card file rel when it holds only empty folders.
    void removeFolderOf(const std::string& rel) const;

};

}  // namespace KordoPlugin
