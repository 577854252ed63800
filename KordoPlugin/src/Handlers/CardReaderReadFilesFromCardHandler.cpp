/*
 * Gathers the requested byte ranges in answer_, Base64-encoded, and hands them over together.
 * runBody fills the answer from the held card; finalFields then moves it out, or puts an empty one
 * in its place when the run ended in an error.
 */
#include "Handlers/CardReaderReadFilesFromCardHandler.h"

#include <memory>
#include <utility>

#include "Common/KordoPluginCardReaderDevice.h"
#include "Common/KordoPluginFileUtils.h"
#include "Common/KordoPluginStandardFileStream.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Ruvel/Utils/Base64.h"

namespace KordoPlugin {

void CardReaderReadFilesFromCardHandler::runBody() {
    answer_ = Drovane::FilesRead();
    // Every file is read from this card: a folder or link put in its root's place is never
    // read from.
    if (!holdCard()) {
        fail(kordoErrorCode(), kordoErrorText());
        return;
    }
    for (const auto& entry : files_.getFiles()) {
        StandardFileStream stream(card(), cardPath(cardRoot(), entry.getPath()));
        const std::uint64_t size = stream.size();
        const std::uint64_t offset = entry.getOffset();
        const std::uint32_t length = entry.getLength();
        // Decided before the range check: a zero length gets an entry with an empty string,
        // whatever its offset.
        if (length == 0) {
            answer_.addFile(entry.getPath(), std::string());
            continue;
        }
        if (offset + length > size) {
            log(5, "_run", "Requested to read beyond eof");
            // The range gets no entry and the run goes on, so the answer can hold fewer files than
            // were asked for.
            continue;
        }
        std::unique_ptr<char[]> buffer(new char[length]());
        stream.seek(offset);
        stream.readFully(buffer.get(), length);
        answer_.addFile(entry.getPath(), Ruvel::Utils::base64_encode(buffer.get(), length));
    }
}

std::tuple<Drovane::FilesRead> CardReaderReadFilesFromCardHandler::finalFields(
    const Drovane::Error& error) {
    // Taking the answer out leaves answer_ empty, so the encoded data does not stay in the
    // handler.
    Drovane::FilesRead answer = std::exchange(answer_, {});
    if (!error.isSuccess()) answer = Drovane::FilesRead();
    return {std::move(answer)};
}

std::unique_ptr<CommandHandler> makeCardReaderReadFilesFromCardHandler(Device* device) {
    return std::make_unique<CardReaderReadFilesFromCardHandler>(device);
}

}  // namespace KordoPlugin
