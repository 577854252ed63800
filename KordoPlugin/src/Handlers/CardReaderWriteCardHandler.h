// Writes ("programs") chart files from this computer onto the card of a card reader
// (operation code 6). Each file is copied in 16 MiB blocks to "<final>_TMP" and its
// write-back to the card started as it is closed; once every file is copied, one flush of
// the card's file system puts them all on the card, and only then are the temporary files
// renamed to their final names, replacing the copies already on the card, and the renamed
// folders flushed. Whatever way a run ends, no "_TMP" file stays behind, and a failed or
// stopped run leaves the card's earlier copies intact.
// Owned by its CardReaderDevice; the body runs on the handler's own thread.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Drovane/Files2Write.h"
#include "Handlers/CardReaderOperationHandler.h"
#include "platform/Stream_T.h"

namespace KordoPlugin {

class CardReaderWriteCardHandler : public CardReaderOperationHandler {
public:
    explicit CardReaderWriteCardHandler(Device* device);

    // request: a Drovane::Requests::WriteCard.
    void prepare(Kavel::Event& request,
                 Drovane::EventListeners::RequestListener* listener) override;

protected:
    void runBody() override;
    void postFinal(const Drovane::Error& error) override;
    const char* kordoErrorCode() const override { return "write_card_error"; }
    const char* kordoErrorText() const override { return "Error while writing card"; }
    void cleanUp() override;

private:
    std::uint64_t getTotalSize() const;
    // Copies the open source to the temporary path of target; false when the run must
    // end (final error recorded).
    bool copyFile(FileStream64_T<>& source, const std::string& target,
                  const std::string& temporary);
    // Writes length bytes of in to out through the transfer buffer; false when a write
    // fails. Throws when the source ends early.
    bool copyBlock(FileStream64_T<>& in, FileStream64_T<>& out, std::uint32_t length);
    // The flush of every copy, then the renames, then the flush of their folders; false
    // when the run must end (final error recorded).
    bool flushAndRename();

    Drovane::Files2Write files_;
    std::uint64_t bytesCopied_ = 0;
    std::map<std::string, std::string> renames_;  // temporary path -> final path
    std::vector<std::string> temporaries_;        // every "_TMP" file this run created
};

}  // namespace KordoPlugin
