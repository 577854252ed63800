// Deletes the listed files from the card of a card reader (operation code 2). After each
// delete, the file's folder goes too when nothing but empty folders remain in it; they
// are removed bottom-up, one empty folder at a time, so no file that was not listed is
// ever deleted, and the card's root is never removed.
// Owned by its CardReaderDevice; the body runs on the handler's own thread.
#pragma once
#include <cstdint>
#include <string>

#include "Drovane/Files2Erase.h"
#include "Handlers/CardReaderOperationHandler.h"

namespace KordoPlugin {

class CardReaderEraseCardHandler : public CardReaderOperationHandler {
public:
    explicit CardReaderEraseCardHandler(Device* device);

    // request: a Drovane::Requests::EraseCard.
    void prepare(Kavel::Event& request,
                 Drovane::EventListeners::RequestListener* listener) override;

protected:
    void runBody() override;
    void postFinal(const Drovane::Error& error) override;
    const char* kordoErrorCode() const override { return "delete_error"; }
    const char* kordoErrorText() const override { return "Error while deleting files"; }

private:
    std::uint64_t getTotalSize() const;
    // Removes the folder of the card file rel when it holds only empty folders.
    void removeFolderOf(const std::string& rel) const;

    Drovane::Files2Erase files_;
};

}  // namespace KordoPlugin
