#include "Handlers/CardReaderWriteCardHandler.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "Common/KordoPluginCardReaderDevice.h"
#include "Common/KordoPluginException.h"
#include "Common/KordoPluginFileUtils.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Gondal/Win32FileSystem.h"
#include "platform/Stream_T.h"

namespace KordoPlugin {

namespace {
const char* const STATUS_COPYING = "copying";
const char* const TEMPORARY_SUFFIX = "_TMP";
}  // namespace

CardReaderWriteCardHandler::CardReaderWriteCardHandler(Device* device)
    : CardReaderOperationHandler(device, "CardReaderWriteCardHandler") {}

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
        if (!copyFile(source, target, temporary)) return;
        renames_[temporary] = target;
    }
    if (!flushAndRename()) return;

    if (files_.isNeedsEject() && !ejectCard()) {
        fail("eject_error", "Failed to eject card");
    }
}

bool CardReaderWriteCardHandler::flushAndRename() {
    // One flush for every copy: each one's write-back began as it was closed, so little is
    // left, and no chart is replaced before all the new copies are on the card.
    if (!Gondal::Win32FileSystem::syncFileSystem(cardRoot())) {
        log(6, "_run", "Error while writing file " + cardRoot());
        fail("file_write_error", "File write failure");
        return false;
    }
    // Only now do the new copies take the final names. rename replaces a chart that is
    // already on the card in one step. A copy that is gone (its folder or the whole card
    // removed meanwhile) is a failed write, never passed over.
    std::set<std::string> folders;
    for (const auto& entry : renames_) {
        const std::string& temporary = entry.first;
        const std::string& target = entry.second;
        std::string reason;
        if (!renameFile(cardRoot(), temporary, target, reason)) {
            log(6, "_run", "Failed to rename file " + temporary + " to " + target + ": " + reason);
            fail("file_write_error", "Unable to rename file " + temporary);
            return false;
        }
        log(1, "_run", "File " + temporary + " successfully renamed to " + target);
        folders.insert(getDirectory(target));
    }
    temporaries_.clear();
    // The new names themselves must be on the card before the write reports success.
    for (const std::string& folder : folders) {
        if (!Gondal::Win32FileSystem::syncDirectory(folder)) {
            log(6, "_run", "Error while writing file " + folder);
            fail("file_write_error", "File write failure");
            return false;
        }
    }
    return true;
}

bool CardReaderWriteCardHandler::copyBlock(FileStream64_T<>& in, FileStream64_T<>& out,
                                           std::uint32_t length) {
    char* chunk = cardChunk();
    for (std::uint32_t done = 0; done < length;) {
        const std::uint32_t n = std::min(CHUNK, length - done);
        if (in.read(chunk, n) != n) {
            // The source shrank while it was copied: a source that cannot be read.
            throw Gondal::FileSystemException("Source file ended early: " + in.getStream().getPath());
        }
        try {
            if (!out.write(chunk, n)) return false;
        } catch (const Gondal::Exception&) {
            return false;  // a full or failing card
        }
        done += n;
    }
    return true;
}

bool CardReaderWriteCardHandler::copyFile(FileStream64_T<>& in, const std::string& target,
                                          const std::string& temporary) {
    const std::uint64_t size = in.getSize();

    FileStream64_T<> out;
    temporaries_.push_back(temporary);
    // A leftover under the temporary name goes first, and the copy is created as a new
    // file of its own ("x": never through a link into another file).
    deleteFile(cardRoot(), temporary);
    out.openBeneath(cardRoot(), relativeTo(cardRoot(), temporary), "wx");

    for (std::uint64_t position = 0; position < size;) {
        const std::uint32_t length = blockLength(position, size);
        if (!copyBlock(in, out, length)) {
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
    // Its write-back starts now; the flush after the last copy waits for it.
    try {
        out.getStream().startWriteBack();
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
