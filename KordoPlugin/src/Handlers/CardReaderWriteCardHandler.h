// Writes ("programs") chart files from this computer onto the card of a card reader
// (operation code 6). Each file is copied in 16 MiB blocks into a new file of its folder
// that has no name yet (or, where the card's file system has no such files or the run
// holds too many open, to "<final>_TMP"). What each progress answer counted is on the card
// before the next answer goes out (a large file's blocks each started as written, many
// small files flushed together): progress follows the card, a block behind at most,
// instead of the page cache.
// Once every file is copied, one barrier puts them all on the card (each
// copy's own flush when there are few, else one flush of the card's file system), and
// only then do the copies get their final names: a copy whose name is free takes it
// directly, one that replaces a chart already on the card is named "<final>_TMP" first
// and, when every such copy is, renamed over it; then the named folders are flushed.
// Whatever way a run ends, no "_TMP" file stays behind (a copy with no name goes with its
// descriptor, even when the process is killed), and a failed or stopped run leaves the
// card's earlier copies intact.
// Owned by its CardReaderDevice; the body runs on the handler's own thread.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Gondal/Beneath.h"
#include "Gondal/Win32FileStream64.h"
#include "Gondal/WriteBackWindow.h"
#include "Common/KordoPluginCardListing.h"
#include "Common/KordoPluginFileUtils.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Handlers/CardReaderOperationHandler.h"
#include "Handlers/OperationHandlerFor.h"

namespace KordoPlugin {

class CardReaderWriteCardHandler
    : public OperationHandlerFor<CardReaderWriteCardHandler, CardReaderOperationHandler,
                                 Drovane::Requests::WriteCard, Drovane::Responses::WriteCard> {
public:
    static constexpr const char* CLASS_NAME = "CardReaderWriteCardHandler";
    using OperationHandlerFor::OperationHandlerFor;

protected:
    void runBody() override;
    const char* kordoErrorCode() const override { return "write_card_error"; }
    const char* kordoErrorText() const override { return "Error while writing card"; }
    void cleanUp() override;

private:
    // One unnamed copy's part of the open files that the writes of the whole process may
    // hold at once (half the open-file limit), so that two large writes together still
    // leave files for each other and for the rest of the service; given back with it.
    class OpenShare {
    public:
        OpenShare() = default;
        // An empty share when the process's writes hold allowed copies open already.
        static OpenShare take(std::size_t allowed);
        OpenShare(OpenShare&& other) noexcept : held_(other.held_) { other.held_ = false; }
        OpenShare& operator=(OpenShare&& other) noexcept;
        ~OpenShare() { release(); }
        explicit operator bool() const { return held_; }

    private:
        void release();
        bool held_ = false;
    };

    // One new copy: its names in its folder on the card.
    struct Copy {
        std::string temporary;  // "<final>_TMP"
        std::string final;
        std::string target;  // the final path, for the log
        // Open until it is named when unnamed; else until the barrier when each copy is
        // flushed by itself.
        std::unique_ptr<Gondal::Win32FileStream64> out;
        OpenShare share;  // held while an unnamed copy is open
        bool underTemporary = false;  // the card holds it under the temporary name
        // Its folder was made by this run: no earlier run left anything in it.
        bool freshFolder = false;
        // Made without a name and still open: nothing of it on the card by name yet.
        bool unnamed() const { return static_cast<bool>(share); }
    };

    // Copies the open source (size bytes) to the temporary name of target in its folder;
    // false when the run must end (final error recorded).
    bool copyFile(Gondal::Win32FileStream64& source, std::uint64_t size, const std::string& target);
    // Writes length bytes of in to out, inside the kernel where it can, else through the
    // transfer buffer; false with the system's reason when a write fails (a full card, a
    // card pulled out). Throws when the source ends early.
    bool copyBlock(Gondal::Win32FileStream64& in, Gondal::Win32FileStream64& out,
                   std::uint32_t length, std::string& reason);
    // Whether the block just copied gets a progress answer: the one that ends the run, and
    // one when a block's worth (16 MiB) or more was copied since the last answer. So every
    // whole block of a large file gets one, and a run of many small files one per 16 MiB,
    // not one per file.
    bool progressDue() const;
    // False (final error recorded) when two destinations differ only in case: one file on
    // a FAT or exFAT card, which is what cards are, so refused on every card.
    bool destinationsDistinct();
    // False (final error recorded) when a source is larger than the card's file system
    // takes (4 GiB and more on FAT), before anything is copied.
    bool sourcesFitTheCard();
    // The destination folder below the card root, opened (and made) once and kept for the
    // next files in it; null (with why in reason) when it cannot be made.
    Gondal::Beneath::Folder* cardFolder(const std::string& folder, std::string& reason);
    // Opens the new copy of copy in folder: unnamed where it can, else under its temporary
    // name (a leftover of that name goes first). Throws FileSystemException.
    void openCopy(Gondal::Beneath::Folder& folder, Copy& copy, Gondal::Win32FileStream64& out);
    // Every copy on the card: each open copy's own flush, or one flush of the card's file
    // system; false when the run must end (final error recorded).
    bool flushCopies();
    // Names one unnamed copy: its final name when that is free (a leftover under its
    // temporary name is removed), else its temporary name; false with reason when neither.
    bool nameCopy(const Gondal::Beneath::Folder& folder, Copy& copy, std::string& reason);
    // The barrier, then the names, then the renames, then the flush of their folders;
    // false when the run must end (final error recorded).
    bool flushAndRename();
    // Whether the destination folder (a full path) is still the one this run made its
    // copies in: a folder or card put in its place meanwhile, even a link to somewhere
    // else, gets no name of this run.
    bool isCopiesFolder(const std::string& folder) const;

    FolderCache sources_{HOST_ROOT};  // the sources' folders
    std::uint64_t totalBytes_ = 0;   // the sources' sizes as found
    std::uint64_t bytesCopied_ = 0;
    std::uint64_t bytesPosted_ = 0;  // bytesCopied_ at the last progress answer
    // Copies stay open until the barrier only in a run of this many files at most: then
    // each one's own flush is cheaper than a flush of the card's whole file system.
    static constexpr std::size_t FEW_FILES = 32;
    bool keepOpen_ = false;
    // Copies are made unnamed while the card's file system can and while the process's
    // writes hold fewer open than openAllowed_ (half its open-file limit, read per run).
    bool unnamed_ = true;
    std::size_t openAllowed_ = 0;
    bool kernelCopy_ = true;  // copy_file_range works between the sources and the card
    // The blocks written and not known to be on the card yet, in groups from one progress
    // answer to the next, a group waited for when the next one closes. The first blocks of
    // a group, up to a sixteenth of openAllowed_ (at most WRITE_BACK_FILES), are started at
    // once, each holding a descriptor taken from what the copies leave to the rest; the
    // others (the many small files of a run) go to the card in one flush of its file
    // system when their group is waited for.
    static constexpr std::size_t WRITE_BACK_FILES = 64;
    Gondal::WriteBackWindow writeBack_;
    // Destination folder -> open, at most KEPT_FOLDERS at a time.
    static constexpr std::size_t KEPT_FOLDERS = 16;
    std::map<std::string, Gondal::Beneath::Folder> folders_;
    // Destination folder -> the folder the run's copies were made in, kept for the run.
    std::map<std::string, FolderIdentity> folderIds_;
    std::set<std::string> freshFolders_;  // the destination folders this run made
    // Every copy of this run, by its temporary path (the names follow this order).
    std::map<std::string, Copy> copies_;
};

}  // namespace KordoPlugin
