// A card's root held open for one operation's run, and every call that operation makes on
// the card: files opened, created, listed, measured, renamed and removed, the free and
// total space, the kind of file system, the flush. The root is opened once, without
// following a link in any of its pieces, and never looked up by its path again: a link or
// another folder put in its place later is not seen. Every call below the root is resolved
// as Gondal::Beneath resolves it (no link followed, only regular files opened).
//
// The service may hold the file-access override (FileOverride) for one purpose, reaching
// cards that the desktop mounted for its user; it is in effect only inside the calls of
// this class, and of the folders it opens. Group raises it once for a run of calls (a
// write's copies and their names) instead of once a call.
//
// Made, used and destroyed by one operation's thread; the static identityOf by any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Gondal/Beneath.h"
#include "Gondal/FileOverride.h"
#include "Gondal/Win32FileSystem.h"

namespace Gondal {

class Card {
public:
    // Opens root (an absolute host folder) with the override in effect, no piece of it
    // followed when it is a link; isOpen() is false when it cannot be.
    explicit Card(const std::string& root);
    // No card: every call fails.
    Card() = default;
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    const std::string& root() const { return root_; }
    // Device and inode of the folder held; false when not open.
    bool identity(std::uint64_t& device, std::uint64_t& inode) const;
    // The same for the folder root names now, reached as the constructor reaches it.
    static bool identityOf(const std::string& root, std::uint64_t& device, std::uint64_t& inode);
    // Lets the folder go (a card must not be held open while it is ejected): every call
    // from now on fails as on a card that could not be opened.
    void release();

    // The kind of file system that holds the card, read through the held folder when it
    // was opened (as Win32FileSystem::fileSystemType names kinds); empty when it cannot
    // be told.
    const std::string& fileSystemType() const { return type_; }
    // Bytes free to the caller and in all; throw FileSystemException "Failed to get free
    // space info!" / "Failed to get total space info!".
    std::uint64_t freeSpace() const;
    std::uint64_t totalSpace() const;
    // Writes everything pending on the card's file system to its device (syncfs); false
    // with the system's error number in error.
    bool sync(int& error) const;

    // As Beneath's calls of the same names, rel below the card's root ("" the root).
    int openFile(const std::string& rel, Beneath::Mode mode) const;
    Beneath::Kind kindOf(const std::string& rel, std::uint64_t* size = nullptr) const;
    bool makeFolders(const std::string& rel) const;
    bool removeFile(const std::string& rel) const;
    bool removeFolder(const std::string& rel) const;
    bool rename(const std::string& from, const std::string& to, std::string& reason) const;
    std::vector<Beneath::Entry> list(const std::string& rel) const;
    // The folder rel held open; its calls run with the override in effect too.
    Beneath::Folder folder(const std::string& rel, bool create) const;
    // Device and inode of the folder rel, reached without links; false when it cannot be.
    bool folderIdentity(const std::string& rel, std::uint64_t& device, std::uint64_t& inode) const;
    // The sub-folders of the folder rel; false as soon as it shows anything else (a file,
    // a link) or cannot be read. Stops at the first such entry, so a folder still full of
    // files is not read whole.
    bool onlyFoldersIn(const std::string& rel, std::vector<std::string>& folders) const;
    // Every regular file on the card with its size, the path being root, "/" (unless root
    // ends with one) and the names below it: a folder's own files first, then each
    // sub-folder's, in the order the system lists them; one status query a file. Links
    // are neither followed nor listed, FIFOs and device files are left out, and a folder
    // that cannot be read adds nothing. However deeply the folders nest, the walk holds
    // two descriptors and no stack frame per level.
    std::vector<Win32FileSystem::FileSize> listFileSizes() const;

    // The override in effect for a run of calls on the card, raised once for all of them.
    // Nothing but calls on the card may happen inside (no source opened, no host path).
    class Group {
    public:
        explicit Group(const Card& card) : raise_(card.isOpen()) {}

    private:
        FileOverride raise_;
    };

private:
    std::string root_;
    int fd_ = -1;  // O_PATH
    std::string type_;
};

}  // namespace Gondal
