// Files below a trusted folder (a card's root, a download folder), reached without ever
// following a symbolic link and without ever opening anything but a regular file.
//
// root is a host folder the caller trusts (its own links, if any, are followed once when
// it is opened; a card's root is held by Gondal::Card instead, which follows none); rel is a path below it with "/" between pieces, never absolute and never
// holding "..". Every piece of rel is resolved beneath root with openat2
// (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the kernel has it, else piece by piece with
// O_NOFOLLOW; the last piece is always handled with the *at() calls on its parent folder,
// so a link is seen as a link: never opened, listed as LINK, removed as itself at most.
// A FIFO, socket or device file is never opened (so nothing here blocks on one).
//
// Stateless; any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>


namespace Gondal {

class Beneath {
public:
    enum class Kind { MISSING, REGULAR, DIRECTORY, LINK, OTHER };
    struct Entry {
        std::string name;
        Kind kind;
    };
    // How openFile opens: READ an existing file; CREATE a new file for writing that must
    // not exist yet (nothing of that name, not even a link).
    enum class Mode { READ, READ_WRITE, CREATE };
    // What one status query tells of a file: its kind, identity and size.
    struct Status {
        Kind kind = Kind::MISSING;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint64_t size = 0;
    };

    // A descriptor of the regular file rel (close-on-exec; O_NONBLOCK, which changes
    // nothing for a regular file, is left set). Throws
    // FileSystemException naming root/rel and the reason ("not a regular file",
    // "a symbolic link is not followed", or the system's) when it cannot.
    static int openFile(const std::string& root, const std::string& rel, Mode mode);
    // What rel is, without following it; MISSING also when a folder on the way is
    // missing, a link or not a folder.
    static Kind kindOf(const std::string& root, const std::string& rel);
    // Creates each missing folder of rel; false when a piece exists as something else
    // than a folder (a link included) or cannot be made.
    static bool makeFolders(const std::string& root, const std::string& rel);
    // Removes rel when it is not a folder (a link goes as itself); true when removed.
    static bool removeFile(const std::string& root, const std::string& rel);
    // Removes the folder rel when it is empty.
    static bool removeFolder(const std::string& root, const std::string& rel);
    // Renames from to to (both below root); an existing file under to is replaced in one
    // step. false with the system's reason in reason.
    static bool rename(const std::string& root, const std::string& from, const std::string& to,
                       std::string& reason);
    // The entries of the folder rel ("" is root itself), "." and ".." left out, each with
    // its kind seen without following it. Throws FileSystemException when the folder
    // cannot be opened beneath root.
    static std::vector<Entry> list(const std::string& root, const std::string& rel);

    // A folder beneath root held open, so that many files in it are created, renamed and
    // removed by name without resolving the path again for each: the folder is reached
    // link-free once, and every name is then handled with the *at() calls on it, never
    // following a link. Owned by one thread at a time; closes itself.
    class Folder {
    public:
        Folder() = default;
        // rel beneath root ("" is root itself); with create, each missing piece is made
        // when the folder cannot be opened as it is. Not open (isOpen() false) when a piece
        // is missing, a link or no folder.
        Folder(const std::string& root, const std::string& rel, bool create);
        ~Folder();
        Folder(Folder&& other) noexcept;
        Folder& operator=(Folder&& other) noexcept;
        Folder(const Folder&) = delete;
        Folder& operator=(const Folder&) = delete;

        bool isOpen() const { return fd_ >= 0; }
        // Made by this object (its last piece did not exist): it held nothing when opened.
        bool made() const { return made_; }
        // A descriptor of the file name in this folder, as Beneath::openFile opens one;
        // with opened, what the file opened is (from the descriptor).
        int openFile(const std::string& name, Mode mode, Status* opened = nullptr) const;
        // What name is, without following it; with size, the size of what it is.
        Kind kindOf(const std::string& name, std::uint64_t* size = nullptr) const;
        // The same with its identity, in one status query.
        Status statusOf(const std::string& name) const;
        // Removes name when it is not a folder (a link goes as itself); true when removed.
        bool removeFile(const std::string& name) const;
        // Renames from to to, both in this folder; an existing to is replaced in one step.
        bool rename(const std::string& from, const std::string& to, std::string& reason) const;
        // A new file of this folder's file system with no name yet (O_TMPFILE), open for
        // writing: it goes with its last descriptor unless link() names it first. -1 with
        // errno set when it cannot be made (EOPNOTSUPP and the like where the file system
        // has no such files).
        int openUnnamed() const;
        // Gives the unnamed file open as fd the name name in this folder; false with errno
        // set (EEXIST when anything, a link included, already has that name).
        bool link(int fd, const std::string& name) const;
        // Makes the folder's own entries durable (fsync); false when that fails.
        bool sync() const;
        const std::string& path() const { return path_; }

    private:
        friend class PrivateFiles;  // reads the identities of the folder and its entries
        friend class Card;
        // rel beneath the open folder rootFd (root names it in messages); privileged: a
        // folder of a card, whose calls run with the override in effect (Gondal::Card).
        Folder(int rootFd, const std::string& root, const std::string& rel, bool create,
               bool privileged);

        int fd_ = -1;
        std::string path_;  // root/rel, for messages
        bool privileged_ = false;  // a card's folder: its calls use the override
        bool made_ = false;
    };

    // True when error (from Folder::openUnnamed) says the file system has no unnamed files
    // (FAT and the like), false for any other failure.
    static bool noUnnamedFiles(int error);

    // The absolute form of a trusted host folder with every link in it resolved, so that
    // paths below it can be opened from "/" without links; empty when it is no folder.
    static std::string resolvedFolder(const std::string& folder);

    Beneath() = delete;

private:
    // The calls above beneath the open folder rootFd instead of a root looked up by its
    // path; root only names it in messages. For Gondal::Card, which holds a card's root.
    friend class Card;
    static int openFileAt(int rootFd, const std::string& root, const std::string& rel, Mode mode);
    static Kind kindAt(int rootFd, const std::string& rel, std::uint64_t* size);
    // madeLast, when given: whether rel's last piece was made by this call.
    static bool makeFoldersAt(int rootFd, const std::string& rel, bool* madeLast = nullptr);
    static bool removeFileAt(int rootFd, const std::string& rel);
    static bool removeFolderAt(int rootFd, const std::string& rel);
    static bool renameAt(int rootFd, const std::string& from, const std::string& to,
                         std::string& reason);
    static std::vector<Entry> listAt(int rootFd, const std::string& root, const std::string& rel);
};

}  // namespace Gondal
