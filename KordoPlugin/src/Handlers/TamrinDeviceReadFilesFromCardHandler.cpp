/*
 * Reads the requested byte ranges from files on the SD card and collects them, Base64-encoded, in
 * read_. runBody first checks all paths, then selects the media slot, then opens a stream for each
 * slice that is not empty. finalFields hands the collected answer over once the run has ended, or
 * an empty one after an error, so partial results are not sent with a failure.
 */
#include "Handlers/TamrinDeviceReadFilesFromCardHandler.h"

#include <memory>
#include <utility>
#include <vector>

#include "Common/TamrinDevice.h"
#include "Common/TamrinDeviceFileStream.h"
#include "Common/TamrinDeviceLib.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Ruvel/Utils/Base64.h"

namespace KordoPlugin {

const TamrinDeviceOperationHandler::ErrorClause*
TamrinDeviceReadFilesFromCardHandler::deviceClause() const {
    // Static because the guard receives a pointer, which has to stay valid after this method
    // returns.
    static const ErrorClause clause{"device_error", "Device error",
                                    "Caught TamrinDeviceException, msg = "};
    return &clause;
}

TamrinDeviceOperationHandler::ErrorClause TamrinDeviceReadFilesFromCardHandler::kordoClause()
    const {
    return {"read_card_error", "Error while reading files", "Caught Kordo exception: "};
}

// Checks the slot type before the shared set-up, which would accept a flash slot as well. The base
// call needs its qualified name, since this method hides the inherited one.
void TamrinDeviceReadFilesFromCardHandler::initializeCard() {
    static const char* const FUNCTION = "initializeCard";
    TamrinDevice& device = tamrinDevice();
    const std::string& slotName = files_.getSlot();
    const std::uint16_t slot = device.getSlotNumber(slotName);
    if (!device.isMediaSlot(slot)) {
        throwWrongArgument(FUNCTION, slotName + " is not a media slot, can't read files", __LINE__);
    }
    TamrinDeviceOperationHandler::initializeCard(slotName, false, FUNCTION);
}

void TamrinDeviceReadFilesFromCardHandler::runBody() {
    static const char* const FUNCTION = "_run";
    read_ = Drovane::FilesRead();
    // A path that leaves the card is refused before the programmer hears of any slice.
    for (const auto& slice : files_.getFiles()) cardPathOf(slice.getPath(), FUNCTION);
    initializeCard();
    for (const auto& slice : files_.getFiles()) {
        // An empty slice is answered with empty content without opening the file, so it succeeds
        // even if the file does not exist.
        if (slice.getLength() == 0) {
            read_.addFile(slice.getPath(), "");
            continue;
        }
        TamrinDeviceFileStream stream(&lib(), slice.getPath(), FileStream::READ, 0);
        // Widened to 64 bits before the addition, so offset 4,294,967,295 plus length 1 compares
        // as 4,294,967,296 and does not wrap to 0.
        const std::uint64_t end = static_cast<std::uint64_t>(slice.getOffset()) + slice.getLength();
        if (end > stream.size()) {
            // The slice is logged and gets no entry in the answer; the run goes on with the next
            // one.
            log(6, FUNCTION, "Requested to read beyond eof");
            continue;
        }
        std::vector<unsigned char> buffer(slice.getLength(), 0);
        stream.seek(slice.getOffset());
        // The stream reads the whole slice in pieces and throws when the card file ends
        // early, so no zeros are ever answered as content.
        stream.read(reinterpret_cast<char*>(buffer.data()), slice.getLength());
        read_.addFile(slice.getPath(), Ruvel::Utils::base64_encode(buffer.data(), buffer.size()));
    }
}

std::tuple<Drovane::FilesRead> TamrinDeviceReadFilesFromCardHandler::finalFields(
    const Drovane::Error& error) {
    // Moves the answer out and leaves read_ empty, so the handler does not hold on to the encoded
    // data.
    Drovane::FilesRead answer = std::exchange(read_, {});
    if (!error.isSuccess()) answer = Drovane::FilesRead();
    return {std::move(answer)};
}

std::unique_ptr<CommandHandler> makeTamrinDeviceReadFilesFromCardHandler(Device* device) {
    return std::make_unique<TamrinDeviceReadFilesFromCardHandler>(device);
}

}  // namespace KordoPlugin
