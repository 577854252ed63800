#include "Handlers/CardReaderWriteCardHandler.h"

#include <cstdio>

#include "Common/KordoPluginCardReaderDevice.h"
#include "Common/KordoPluginException.h"
#include "Common/KordoPluginFileUtils.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "platform/Stream_T.h"

namespace KordoPlugin {

namespace {
const char* const STATUS_COPYING = "copying";
const char* const TEMPORARY_SUFFIX = "_TMP";
}  // namespace

CardReaderWriteCardHandler::CardReaderWriteCardHandler(Device* device)
    : CardReaderOperationHandler(device, "CardReaderWriteCardHandler") {}

CardReaderWriteCardHandler::~CardReaderWriteCardHandler() { waitUntilFinished(); }

void CardReaderWriteCardHandler::prepare(Kavel::Event& request,
                                         Drovane::EventListeners::RequestListener* listener) {
    auto& write = dynamic_cast<Drovane::Requests::WriteCard&>(request);
    takeRequest(write, listener);
    files_ = write.getFiles2Write();
}

std::uint64_t CardReaderWriteCardHandler::getTotalSize() const {
    std::uint64_t total = 0;
    for (const auto& file : files_.getFiles()) {
        FileStream64_T<> stream;
        stream.openBeneath(HOST_ROOT, relativeTo(HOST_ROOT, file.getSourcePath()), "r");
        total += stream.getSize();
        stream.close();
    }
    return total;
}

void CardReaderWriteCardHandler::runBody() {
    bytesCopied_ = 0;
    renames_.clear();
    temporaries_.clear();

    if (!loadFullFilePaths(files_, SOURCE_SEARCH)) {
        fail("file_not_found", "Files not found, write not started");
        return;
    }
    if (!isCardWritable(cardRoot())) {
        log(6, "_run", "Can't write to " + cardRoot());
        fail("write_protected", "Card is not writable");
        return;
    }
    std::unique_ptr<char[]> block = newBlock();
    post(new Drovane::Responses::WriteCardInit(eventId(), operationId(), getTotalSize(),
                                               STATUS_COPYING));

    for (const auto& file : files_.getFiles()) {
        const std::string& target = file.getDestinationPath();
        FileStream64_T<> source;
        source.openBeneath(HOST_ROOT, relativeTo(HOST_ROOT, file.getSourcePath()), "r");
        const std::string folder = getDirectory(target);
        if (!createDirectories(cardRoot(), folder)) {
            log(6, "_run", "Unable to create directory tree " + folder);
            fail("directory_create_error", "Unable to create directory");
            return;
        }
        const std::string temporary = target + TEMPORARY_SUFFIX;
        if (!copyFile(source, target, temporary, block.get())) return;
        renames_[temporary] = target;
    }

    // Every file is complete: only now do the new copies take the final names. rename
    // replaces a chart that is already on the card in one step. A copy that is gone (its
    // folder or the whole card removed meanwhile) is a failed write, never passed over.
    for (const auto& entry : renames_) {
        const std::string& temporary = entry.first;
        const std::string& target = entry.second;
        std::string reason;
        if (!renameFile(cardRoot(), temporary, target, reason)) {
            log(6, "_run", "Failed to rename file " + temporary + " to " + target + ": " + reason);
            fail("file_write_error", "Unable to rename file " + temporary);
            return;
        }
        log(1, "_run", "File " + temporary + " successfully renamed to " + target);
    }
    temporaries_.clear();

    if (files_.isNeedsEject() && !ejectCard()) {
        fail("eject_error", "Failed to eject card");
    }
}

bool CardReaderWriteCardHandler::copyFile(FileStream64_T<>& in, const std::string& target,
                                          const std::string& temporary, char* block) {
    const std::uint64_t size = in.getSize();

    FileStream64_T<> out;
    temporaries_.push_back(temporary);
    // A leftover under the temporary name goes first, and the copy is created as a new
    // file of its own ("x": never through a link into another file).
    deleteFile(cardRoot(), temporary);
    out.openBeneath(cardRoot(), relativeTo(cardRoot(), temporary), "wx");

    for (std::uint64_t position = 0; position < size;) {
        const std::uint32_t length =
            size - position < BLOCK_SIZE ? static_cast<std::uint32_t>(size - position) : BLOCK_SIZE;
        if (in.read(block, length) != length) {
            // The source shrank while it was copied: a source that cannot be read.
            throw Gondal::FileSystemException("Source file ended early: " + in.getStream().getPath());
        }
        bool written = false;
        try {
            written = out.write(block, length);
        } catch (const Gondal::Exception&) {
            written = false;  // a full or failing card
        }
        if (!written) {
            log(6, "_run", "Error while writing file " + target);
            fail("file_write_error", "File write failure");
            return false;
        }
        if (abortWhenStopped("_run", "Requested to cancel", "Write aborted")) return false;
        bytesCopied_ += length;
        post(new Drovane::Responses::WriteCardProgress(eventId(), operationId(), bytesCopied_,
                                                       target, STATUS_COPYING));
        position += length;
    }
    // The copy must be on the card before it may replace an older one.
    try {
        out.flush();
        out.getStream().dropCachedPages();  // on the card now: a later read comes from it
        out.close();
    } catch (const Gondal::Exception&) {
        log(6, "_run", "Error while writing file " + target);
        fail("file_write_error", "File write failure");
        return false;
    }
    in.close();
    return true;
}

void CardReaderWriteCardHandler::cleanUp() {
    // Temporary files of a run that did not get to its renames, or stopped half-way
    // through them, go; the final names keep whatever they held.
    for (const std::string& temporary : temporaries_) deleteFile(cardRoot(), temporary);
    temporaries_.clear();
    renames_.clear();
}

void CardReaderWriteCardHandler::postFinal(const Drovane::Error& error) {
    post(new Drovane::Responses::WriteCard(eventId(), operationId(), error));
}

std::unique_ptr<CommandHandler> makeCardReaderWriteCardHandler(Device* device) {
    return std::make_unique<CardReaderWriteCardHandler>(device);
}

}  // namespace KordoPlugin
