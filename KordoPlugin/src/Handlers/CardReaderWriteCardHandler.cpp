#include "Handlers/CardReaderWriteCardHandler.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include <sys/resource.h>

#include "Common/KordoPluginCardReaderDevice.h"
#include "Common/KordoPluginException.h"
#include "Common/KordoPluginFileUtils.h"
#include "Common/KordoPluginSourceQueue.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Gondal/Exception.h"

namespace KordoPlugin {

namespace {
const char* const STATUS_COPYING = "copying";
const char* const TEMPORARY_SUFFIX = "_TMP";

// Half of the process's open-file limit: the rest stays for everything else it serves.
std::size_t openCopiesAllowed() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
    return static_cast<std::size_t>(limit.rlim_cur / 2);
}

std::atomic<std::size_t> openUnnamedCopies{0};  // by every write of the process

// The system's reason for the call that failed last on this thread.
std::string systemReason() { return std::strerror(errno); }
}  // namespace

CardReaderWriteCardHandler::OpenShare CardReaderWriteCardHandler::OpenShare::take(
    std::size_t allowed) {
    OpenShare share;
    std::size_t held = openUnnamedCopies.load();
    while (held < allowed) {
        if (openUnnamedCopies.compare_exchange_weak(held, held + 1)) {
            share.held_ = true;
            break;
        }
    }
    return share;
}

CardReaderWriteCardHandler::OpenShare& CardReaderWriteCardHandler::OpenShare::operator=(
    OpenShare&& other) noexcept {
    if (this != &other) {
        release();
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

void CardReaderWriteCardHandler::OpenShare::release() {
    if (held_) openUnnamedCopies.fetch_sub(1);
    held_ = false;
}

void CardReaderWriteCardHandler::runBody() {
    bytesCopied_ = 0;
    bytesPosted_ = 0;
    copies_.clear();
    folders_.clear();
    folderIds_.clear();
    freshFolders_.clear();
    sources_.clear();
    kernelCopy_ = true;
    unnamed_ = true;
    openAllowed_ = openCopiesAllowed();
    writeBack_.reset(std::min(openAllowed_ / 16, WRITE_BACK_FILES));
    // The sources are opened after the search through the folders it opened.
    if (!loadFullFilePaths(files_, SOURCE_SEARCH, totalBytes_, &sources_)) {
        fail("file_not_found", "Files not found, write not started");
        return;
    }
    if (!destinationsDistinct()) return;
    // Every copy goes onto this card: a link or folder put in its root's place is never
    // written to.
    if (!holdCard() || !isCardWritable(card())) {
        log(6, "_run", "Can't write to " + cardRoot());
        fail("write_protected", "Card is not writable");
        return;
    }
    if (!sourcesFitTheCard()) return;
    post(new Drovane::Responses::WriteCardInit(eventId(), operationId(), totalBytes_,
                                               STATUS_COPYING));

    keepOpen_ = files_.getFileCount() <= FEW_FILES;
    {
        // The sources are opened with the service's own rights on a thread of their own;
        // this thread holds the override for its calls on the card from the first copy to
        // the last name, so every copy is opened and named with the same rights.
        std::vector<std::string> paths;
        for (const auto& file : files_.getFiles()) paths.push_back(file.getSourcePath());
        SourceQueue sources(sources_, std::move(paths));
        const Gondal::Card::Group copying(card());
        for (const auto& file : files_.getFiles()) {
            SourceQueue::Source source = sources.next();
            if (!copyFile(*source.stream, source.size, file.getDestinationPath())) return;
        }
        if (!flushAndRename()) return;
    }
    // Nothing of this run may hold the card open when it is ejected.
    folders_.clear();

    if (files_.isNeedsEject() && !ejectCard()) {
        fail("eject_error", "Failed to eject card");
    }
}

bool CardReaderWriteCardHandler::destinationsDistinct() {
    // ASCII case only: chart names are ASCII.
    const auto folded = [](std::string path) {
        std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) {
            return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        });
        return path;
    };
    std::map<std::string, std::string> listed;  // folded destination -> as listed
    for (const auto& file : files_.getFiles()) {
        const std::string& target = file.getDestinationPath();
        const auto entry = listed.emplace(folded(target), target);
        // The very same destination twice is one file written again.
        if (entry.second || entry.first->second == target) continue;
        const std::string text = "Two files of the write differ only in case: " +
                                 entry.first->second + " and " + target;
        log(6, "_run", text);
        fail("write_card_error", text);
        return false;
    }
    return true;
}

bool CardReaderWriteCardHandler::sourcesFitTheCard() {
    // The card's kind comes from reading the mount table, which costs a small write more
    // than its copy: no source is too large while all of them together fit any card.
    if (totalBytes_ <= largestFileOnAnyCard()) return true;
    const std::uint64_t largest = largestFileOn(card());
    if (largest == UINT64_MAX) return true;
    for (const auto& file : files_.getFiles()) {
        const std::uint64_t size = sources_.fileSizeOf(file.getSourcePath());
        if (size <= largest) continue;
        const std::string text = "File " + file.getDestinationPath() +
                                 " is too large for the card: " + std::to_string(size) +
                                 " bytes, its file system holds files of at most " +
                                 std::to_string(largest) + " bytes";
        log(6, "_run", text);
        fail("write_card_error", text);
        return false;
    }
    return true;
}

Gondal::Beneath::Folder* CardReaderWriteCardHandler::cardFolder(const std::string& folder,
                                                                 std::string& reason) {
    auto found = folders_.find(folder);
    if (found != folders_.end()) return &found->second;
    try {
        if (folder.empty()) {
            reason = "no folder named";
            return nullptr;
        }
        const std::string rel = relativeTo(cardRoot(), folder);
        errno = 0;
        Gondal::Beneath::Folder opened = card().folder(rel, true);
        FolderIdentity identity;
        if (!opened.isOpen() || !card().folderIdentity(rel, identity.device, identity.inode)) {
            reason = lastErrorText();
            return nullptr;
        }
        // Opened again after it was let go: it must still be the folder of the earlier copies.
        const auto known = folderIds_.emplace(folder, identity);
        if (!known.second && known.first->second != identity) {
            reason = "another folder took its place";
            return nullptr;
        }
        if (known.second && opened.made()) freshFolders_.insert(folder);
        // A list spread over many folders must not hold a descriptor for each of them.
        if (folders_.size() >= KEPT_FOLDERS) folders_.clear();
        return &folders_.emplace(folder, std::move(opened)).first->second;
    } catch (const Gondal::Exception& e) {
        reason = e.getMessage();
    } catch (const std::exception& e) {
        reason = e.what();
    }
    return nullptr;
}

bool CardReaderWriteCardHandler::flushCopies() {
    // The last blocks' write-back, already under way.
    try {
        writeBack_.settle();
    } catch (const Gondal::Exception& e) {
        log(6, "_run", "Error while writing file " + cardRoot() + ": " + e.getMessage());
        fail("file_write_error", "File write failure");
        return false;
    }
    if (!keepOpen_) {
        // Many copies: one flush of the card's file system, as each one's write-back began
        // as it was closed, instead of a flush of the disk for each.
        int error = 0;
        if (card().sync(error)) return true;
        log(6, "_run", "Error while writing file " + cardRoot() + ": " + std::strerror(error));
        fail("file_write_error", "File write failure");
        return false;
    }
    for (auto& entry : copies_) {
        Copy& copy = entry.second;
        try {
            if (copy.out) {
                copy.out->flushData();
                // An unnamed copy stays open: closing it would discard it.
                if (!copy.unnamed()) {
                    copy.out->close();
                    copy.out.reset();
                }
            }
        } catch (const Gondal::Exception& e) {
            log(6, "_run", "Error while writing file " + copy.target + ": " + e.getMessage());
            fail("file_write_error", "File write failure");
            return false;
        }
    }
    // The copies are on the disk they were written to; that disk must still be the card.
    if (card().kindOf("") == Gondal::Beneath::Kind::DIRECTORY) return true;
    log(6, "_run", "Error while writing file " + cardRoot() + ": " + systemReason());
    fail("file_write_error", "File write failure");
    return false;
}

bool CardReaderWriteCardHandler::nameCopy(const Gondal::Beneath::Folder& folder, Copy& copy,
                                          std::string& reason) {
    if (copy.out->nameIn(folder, copy.final)) {
        // A leftover of an earlier run under the temporary name goes too.
        if (!copy.freshFolder) folder.removeFile(copy.temporary);
        copy.underTemporary = false;
        return true;
    }
    if (errno == EEXIST) {
        // A chart of that name is on the card: it is replaced by a rename, after every
        // such copy has its temporary name.
        if (copy.out->nameIn(folder, copy.temporary) ||
            (errno == EEXIST && folder.removeFile(copy.temporary) &&
             copy.out->nameIn(folder, copy.temporary))) {
            copy.underTemporary = true;
            return true;
        }
    }
    reason = std::strerror(errno);
    return false;
}

bool CardReaderWriteCardHandler::flushAndRename() {
    // No chart is replaced, and no copy named, before all the new copies are on the card.
    if (!flushCopies()) return false;
    // Each folder is looked up again by its path: a copy that is gone from it (the folder
    // or the whole card removed or moved meanwhile) is a failed write, never passed over.
    // The copies come in path order: mostly several in a row in one folder.
    std::set<std::string> changed;  // the folders whose names changed
    std::string folderPath;
    Gondal::Beneath::Folder folder;
    std::string reason;
    auto enter = [&](const Copy& copy) {
        if (changed.empty() || getDirectory(copy.target) != folderPath) {
            folderPath = getDirectory(copy.target);
            folder = card().folder(relativeTo(cardRoot(), folderPath), false);
            reason = std::strerror(errno);
            if (folder.isOpen() && !isCopiesFolder(folderPath)) {
                folder = Gondal::Beneath::Folder();
                reason = "another folder is in its place";
            }
        }
        changed.insert(folderPath);
        return folder.isOpen();
    };
    auto failName = [this, &reason](const std::string& temporary, const Copy& copy) {
        log(6, "_run", "Failed to rename file " + temporary + " to " + copy.target + ": " + reason);
        fail("file_write_error", "Unable to rename file " + temporary);
        return false;
    };
    // The unnamed copies get their names: a free final name at once, else the temporary one.
    for (auto& entry : copies_) {
        Copy& copy = entry.second;
        if (!copy.unnamed() || !copy.out) continue;
        if (!enter(copy) || !nameCopy(folder, copy, reason)) return failName(entry.first, copy);
        copy.out.reset();
        copy.share = OpenShare();
        if (!copy.underTemporary) log(1, "_run", "File " + copy.target + " successfully written");
    }
    // Only now do the copies under temporary names take their final names. rename replaces
    // a chart that is already on the card in one step.
    for (auto& entry : copies_) {
        Copy& copy = entry.second;
        if (!copy.underTemporary) continue;
        if (!enter(copy) || !folder.rename(copy.temporary, copy.final, reason)) {
            return failName(entry.first, copy);
        }
        copy.underTemporary = false;
        log(1, "_run", "File " + entry.first + " successfully renamed to " + copy.target);
    }
    copies_.clear();
    // The new names themselves must be on the card before the write reports success.
    for (const std::string& path : changed) {
        // The folder named in last is open still: flushed through it, not looked up again.
        const bool synced =
            path == folderPath && folder.isOpen()
                ? folder.sync()
                : card().folder(relativeTo(cardRoot(), path), false).sync();
        if (!synced) {
            log(6, "_run", "Error while writing file " + path + ": " + systemReason());
            fail("file_write_error", "File write failure");
            return false;
        }
    }
    return true;
}

bool CardReaderWriteCardHandler::isCopiesFolder(const std::string& folder) const {
    const auto known = folderIds_.find(folder);
    FolderIdentity identity;
    return known != folderIds_.end() &&
           card().folderIdentity(relativeTo(cardRoot(), folder), identity.device, identity.inode) &&
           identity == known->second;
}

void CardReaderWriteCardHandler::openCopy(Gondal::Beneath::Folder& folder, Copy& copy,
                                          Gondal::Win32FileStream64& out) {
    copy.share = OpenShare();
    OpenShare share = unnamed_ ? OpenShare::take(openAllowed_) : OpenShare();
    if (share) {
        if (out.openUnnamedIn(folder, copy.temporary)) {
            copy.share = std::move(share);
            return;
        }
        // A file system without unnamed files (a FAT card): the run names its copies.
        if (Gondal::Beneath::noUnnamedFiles(errno)) unnamed_ = false;
    }
    // The copy is created as a new file of its own (never through a link into another
    // file); a leftover under the temporary name goes first when there is one.
    try {
        out.openIn(folder, copy.temporary, "wx");
    } catch (const Gondal::FileSystemException&) {
        if (!folder.removeFile(copy.temporary)) throw;
        out.openIn(folder, copy.temporary, "wx");
    }
    copy.underTemporary = true;
}

bool CardReaderWriteCardHandler::copyBlock(Gondal::Win32FileStream64& in, Gondal::Win32FileStream64& out,
                                           std::uint32_t length, std::string& reason) {
    if (kernelCopy_) {
        // Regular file to regular file: the kernel copies without the bytes passing
        // through this process, where both file systems allow it.
        std::size_t copied = 0;
        bool copiedHere = false;
        try {
            copiedHere = out.copyFrom(in, length, copied);
        } catch (const Gondal::Exception& e) {
            reason = e.getMessage();  // a full or failing card
            return false;
        }
        if (copiedHere) {
            if (copied != length) {
                throw Gondal::FileSystemException("Source file ended early: " + in.getPath());
            }
            return true;
        }
        kernelCopy_ = false;  // nothing copied: this run goes through the buffer
    }
    char* chunk = cardChunk();
    for (std::uint32_t done = 0; done < length;) {
        const std::uint32_t n = std::min(CHUNK, length - done);
        if (in.read(n, chunk) != n) {
            // The source shrank while it was copied: a source that cannot be read.
            throw Gondal::FileSystemException("Source file ended early: " + in.getPath());
        }
        try {
            out.write(n, chunk);  // all of it, or it throws
        } catch (const Gondal::Exception& e) {
            reason = e.getMessage();  // a full or failing card
            return false;
        }
        done += n;
    }
    return true;
}

bool CardReaderWriteCardHandler::copyFile(Gondal::Win32FileStream64& in, std::uint64_t size,
                                          const std::string& target) {
    const std::string folderPath = getDirectory(target);
    std::string why;
    Gondal::Beneath::Folder* folder = cardFolder(folderPath, why);
    if (folder == nullptr) {
        log(6, "_run", "Unable to create directory tree " + folderPath + ": " + why);
        fail("directory_create_error", "Unable to create directory");
        return false;
    }

    // A file listed twice is written again: its earlier copy is dropped.
    Copy& copy = copies_[target + TEMPORARY_SUFFIX];
    copy.out.reset();
    copy.share = OpenShare();
    copy.final = target.substr(folderPath.size() + 1);
    copy.temporary = copy.final + TEMPORARY_SUFFIX;
    copy.target = target;
    copy.freshFolder = freshFolders_.count(folderPath) != 0;
    auto out = std::make_unique<Gondal::Win32FileStream64>();
    try {
        openCopy(*folder, copy, *out);
    } catch (const Gondal::FileSystemException& e) {
        // Most often a name the card's file system refuses (":" or "?" on FAT).
        log(6, "_run", "Unable to create file " + target + ": " + e.getMessage());
        fail("write_card_error", "Unable to create file " + target);
        return false;
    }

    for (std::uint64_t position = 0; position < size;) {
        const std::uint32_t length = blockLength(position, size);
        std::string reason;
        if (!copyBlock(in, *out, length, reason)) {
            log(6, "_run", "Error while writing file " + target + ": " + reason);
            fail("file_write_error", "File write failure");
            return false;
        }
        if (abortWhenStopped("_run", "Requested to cancel", "Write aborted")) return false;
        bytesCopied_ += length;
        const bool answer = progressDue();
        // A progress answer goes out once what the answer before counted is on the card:
        // the page cache holds at most the bytes since then unwritten.
        try {
            writeBack_.add(*out, position, length);
            if (answer) writeBack_.advance();
        } catch (const Gondal::Exception& e) {
            log(6, "_run", "Error while writing file " + target + ": " + e.getMessage());
            fail("file_write_error", "File write failure");
            return false;
        }
        if (answer) {
            post(new Drovane::Responses::WriteCardProgress(eventId(), operationId(),
                                                           bytesCopied_, target, STATUS_COPYING));
            bytesPosted_ = bytesCopied_;
        }
        position += length;
    }
    try {
        if (keepOpen_ || copy.unnamed()) copy.out = std::move(out);
        else out->close();
    } catch (const Gondal::Exception& e) {
        log(6, "_run", "Error while writing file " + target + ": " + e.getMessage());
        fail("file_write_error", "File write failure");
        return false;
    }
    in.close();
    return true;
}

bool CardReaderWriteCardHandler::progressDue() const {
    return bytesCopied_ >= totalBytes_ || bytesCopied_ - bytesPosted_ >= BLOCK_SIZE;
}

void CardReaderWriteCardHandler::cleanUp() {
    // Copies of a run that did not get to its renames, or stopped half-way through them,
    // go (an unnamed one as it is closed); the final names keep whatever they held.
    for (auto& entry : copies_) {
        Copy& copy = entry.second;
        copy.out.reset();
        // From the folder the copy was made in: through the run's own descriptor while it
        // holds one (the folder may have been moved meanwhile), else at its path when that
        // is still the same folder, never from one put in its place.
        const std::string folder = getDirectory(copy.target);
        const auto held = folders_.find(folder);
        if (held != folders_.end()) held->second.removeFile(copy.temporary);
        else if (isCopiesFolder(folder)) deleteFile(card(), entry.first);
    }
    writeBack_.clear();
    copies_.clear();
    folders_.clear();
    folderIds_.clear();
    freshFolders_.clear();
    sources_.clear();
}

std::unique_ptr<CommandHandler> makeCardReaderWriteCardHandler(Device* device) {
    return std::make_unique<CardReaderWriteCardHandler>(device);
}

}  // namespace KordoPlugin
