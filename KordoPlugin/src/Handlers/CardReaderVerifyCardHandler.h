// Compares chart files on the card of a card reader with their sources on this computer
// (operation code 5), block by block after each file's header size, and reports the first
// difference. Chart files get the chart-file rule (KorbVerifier), other files the
// byte-for-byte rule. A card file shorter than its source is a mismatch.
// Owned by its CardReaderDevice; the body runs on the handler's own thread.
#pragma once
#include <cstdint>
#include <string>

#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Handlers/CardReaderOperationHandler.h"
#include "Handlers/OperationHandlerFor.h"

namespace KordoPlugin {

class Verifier;

class FileStream;

class CardReaderVerifyCardHandler
    : public OperationHandlerFor<CardReaderVerifyCardHandler, CardReaderOperationHandler,
                                 Drovane::Requests::VerifyCard, Drovane::Responses::VerifyCard> {
public:
    static constexpr const char* CLASS_NAME = "CardReaderVerifyCardHandler";
    using OperationHandlerFor::OperationHandlerFor;

protected:
    void runBody() override;
    const char* kordoErrorCode() const override { return "verify_card_error"; }
    const char* kordoErrorText() const override { return "Error while verifying"; }

private:
    friend OperationHandlerFor;
    void take(const Drovane::Requests::VerifyCard& verify);
    // Compares one file; false when the run must end (final error recorded).
    bool verifyFile(const Drovane::Files2Verify::File& file);
    // Reads the block of length bytes at position from both streams, chunk by chunk, and
    // compares it under the rule; true when every chunk agrees.
    bool sameBlock(FileStream& source, FileStream& card, Verifier& rule, std::uint64_t position,
                   std::uint32_t length);

    bool needsEject_ = false;
    std::uint64_t bytesCompared_ = 0;
};

// Whether a pair of open files are both chart files (see isKorbChartFile); reads their
// headers and leaves both streams at position 0.
bool areKorbChartFiles(FileStream& source, FileStream& card);

}  // namespace KordoPlugin
