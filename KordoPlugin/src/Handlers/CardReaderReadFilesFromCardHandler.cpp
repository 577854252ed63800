#include "Handlers/CardReaderReadFilesFromCardHandler.h"

#include <memory>

#include "Common/KordoPluginCardReaderDevice.h"
#include "Common/KordoPluginFileUtils.h"
#include "Common/KordoPluginStandardFileStream.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Ruvel/Utils/Base64.h"

namespace KordoPlugin {

CardReaderReadFilesFromCardHandler::CardReaderReadFilesFromCardHandler(Device* device)
    : CardReaderOperationHandler(device, "CardReaderReadFilesFromCardHandler") {}

void CardReaderReadFilesFromCardHandler::prepare(
    Kavel::Event& request, Drovane::EventListeners::RequestListener* listener) {
    auto& read = dynamic_cast<Drovane::Requests::ReadFilesFromCard&>(request);
    takeRequest(read, listener);
    files_ = read.getFiles2Read();
}

void CardReaderReadFilesFromCardHandler::runBody() {
    answer_ = Drovane::FilesRead();
    for (const auto& entry : files_.getFiles()) {
        StandardFileStream stream(cardRoot(), cardPath(cardRoot(), entry.getPath()));
        const std::uint64_t size = stream.size();
        const std::uint64_t offset = entry.getOffset();
        const std::uint32_t length = entry.getLength();
        if (length == 0) {
            answer_.addFile(entry.getPath(), std::string());
            continue;
        }
        if (offset + length > size) {
            log(5, "_run", "Requested to read beyond eof");
            continue;
        }
        std::unique_ptr<char[]> buffer(new char[length]());
        stream.seek(offset);
        stream.readFully(buffer.get(), length);
        answer_.addFile(entry.getPath(), Ruvel::Utils::base64_encode(buffer.get(), length));
    }
}

void CardReaderReadFilesFromCardHandler::postFinal(const Drovane::Error& error) {
    if (!error.isSuccess()) answer_ = Drovane::FilesRead();
    post(new Drovane::Responses::ReadFilesFromCard(eventId(), operationId(), answer_, error));
    answer_ = Drovane::FilesRead();
}

void CardReaderReadFilesFromCardHandler::stop() {
    stopAfterTheRun();
}

std::unique_ptr<CommandHandler> makeCardReaderReadFilesFromCardHandler(Device* device) {
    return std::make_unique<CardReaderReadFilesFromCardHandler>(device);
}

}  // namespace KordoPlugin
