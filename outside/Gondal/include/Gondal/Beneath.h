// Files below a trusted folder (a card's root, a download folder), reached without ever
// following a symbolic link and without ever opening anything but a regular file.
//
// root is a host folder the caller trusts (its own links, if any, are followed once when
// it is opened); rel is a path below it with "/" between pieces, never absolute and never
// holding "..". Every piece of rel is resolved beneath root with openat2
// (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the kernel has it, else piece by piece with
// O_NOFOLLOW; the last piece is always handled with the *at() calls on its parent folder,
// so a link is seen as a link: never opened, listed as LINK, removed as itself at most.
// A FIFO, socket or device file is never opened (so nothing here blocks on one).
//
// Stateless; any thread.
#pragma once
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

    // A descriptor of the regular file rel (close-on-exec, blocking I/O). Throws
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

    // The absolute form of a trusted host folder with every link in it resolved, so that
    // paths below it can be opened from "/" without links; empty when it is no folder.
    static std::string resolvedFolder(const std::string& folder);

    Beneath() = delete;
};

}  // namespace Gondal
