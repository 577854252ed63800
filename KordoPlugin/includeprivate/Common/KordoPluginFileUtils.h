// File-system and path helpers of the card-reader and programmer handlers. No shared
// state; called from the operation threads. Host paths use "/" between pieces; the
// backslash helpers (ensureLeadingBackslash, toBackslashes) are for paths on the
// programmer's SD card, which keep the device's "\".
#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "Gondal/Beneath.h"
#include "Gondal/PrivateFiles.h"
#include "Gondal/Card.h"

namespace Gondal {
class Win32FileStream64;
}

namespace KordoPlugin {

// The separator between two host path pieces: "/".
std::string getPathSeparator();
// root + separator + name, without doubling a separator that root already ends with.
std::string joinPath(const std::string& root, const std::string& name);

// True when the path opens for reading and is not a directory. Never throws.
bool fileExists(const std::string& path);
// The size of the file; throws the platform stream's exception when it cannot be opened.
uint64_t fileSizeOf(const std::string& path);
// Deletes the file (a read-only one too); true only when it is gone. Never throws.
bool deleteFile(const std::string& path);

// Entry names of a folder in listing order: kind 1 files only, kind 2 folders only ("."
// and ".." included), any other kind every entry. Kinds 1 and 2 leave symbolic links out.
// A missing folder gives an empty list.
enum : int { LIST_FILES = 1, LIST_DIRECTORIES = 2, LIST_ALL = 3 };
std::list<std::string> listDirectory(const std::string& folder, int kind);
// Full paths of every file below the folder: its own files first, then each sub-folder's.
std::list<std::string> listFilesRecursive(const std::string& folder);
// Creates every missing folder level of the path; an empty path, or a level that cannot
// be made, gives false. Never throws.
bool createDirectories(const std::string& path);
// Probes the folder with a "<time>.chk" file that is created and deleted. Never throws.
bool isDirectoryWritable(const std::string& folder);

// The text before the last "." + newEnding; empty when there is no ".".
std::string replaceExtension(const std::string& path, const std::string& newEnding);
// The text before the last "\" or "/"; empty when there is none.
std::string getDirectory(const std::string& path);
// After one trailing separator is removed: true when the path is empty or has no "/" or
// "\" at all (a drive letter with its colon); "/" itself is top level too.
bool isTopLevelPath(const std::string& path);
std::string ensureTrailingChar(const std::string& path, char c);
// The path less its last character when that character is one of chars.
std::string stripTrailingSeparator(const std::string& path, const std::string& chars);
std::string ensureLeadingBackslash(const std::string& path);
std::string toBackslashes(const std::string& path);
// Default stream formatting: six significant digits, exponent form for large values.
std::string toString(double value);

// True when rel is a relative path that stays below its root: not empty, not absolute,
// no drive letter, no ".." component ("\" and "/" both count as separators).
bool isSafeRelativePath(const std::string& rel);
// The host path of rel on the card rooted at root ("\" in rel becomes "/"). Throws
// Exceptions::WrongArgument "Path outside the card: " + rel when !isSafeRelativePath(rel),
// so each handler answers with its own error code.
std::string cardPath(const std::string& root, const std::string& rel);

// The source files of a write or a verify. root is HOST_ROOT; path is a full path below it
// as the source search made it. Every piece below root is resolved without following a
// link, and only regular files count as files: a link, FIFO, socket or device file is
// treated exactly like a missing file (Gondal::Beneath). A card's files are reached
// through the card the operation holds (Gondal::Card) instead.
extern const char* const HOST_ROOT;  // "/": sources are kept as link-free absolute paths
// path less root and its separator; throws Exceptions::WrongArgument "Path outside the
// card: " + path when path does not lie below root.
std::string relativeTo(const std::string& root, const std::string& path);
// True when path is a regular file reached without links. Never throws.
bool fileExists(const std::string& root, const std::string& path);
// Its size; throws Gondal::FileSystemException when it is not a regular file reached
// without links (a missing file included).
uint64_t fileSizeOf(const std::string& root, const std::string& path);
// The host folder with every link in it resolved; empty when it does not exist.
std::string resolvedFolder(const std::string& folder);

// The same on a held card, path being a full path below the card's root.
uint64_t fileSizeOf(const Gondal::Card& card, const std::string& path);
// Deletes path when it is not a folder (a link as itself, never what it leads to).
bool deleteFile(const Gondal::Card& card, const std::string& path);
// The same; reason says why when it fails (the system's words).
bool deleteFile(const Gondal::Card& card, const std::string& path, std::string& reason);
// The system's words for the error of the call that just failed.
std::string lastErrorText();
// Probes the card's root with a new file that has no name (or, where its file system
// cannot make one, with a "<time>.chk" file it removes again). Never throws.
bool isCardWritable(const Gondal::Card& card);
// The size of the largest file that the card's file system takes: 4 GiB less one byte
// on FAT (the cards of up to 32 GB), UINT64_MAX where it sets no such limit. A kind
// that cannot be told takes FAT's limit: cards mostly are FAT, and a file too large for
// the card must be refused before it is copied, not when the card fills. Never throws.
uint64_t largestFileOn(const Gondal::Card& card);
// What every card takes whatever its file system (FAT's limit): a file no larger needs
// no look at the card's kind.
uint64_t largestFileOnAnyCard();

// Many files below root, as the functions above treat them, each folder reached once and
// kept open for the next files in it (a folder that could not be opened is not tried
// again), at most KEPT_FOLDERS at a time. For the sources of one write or verify, or of
// one availability look-up; one thread at a time.
class FolderCache {
public:
    explicit FolderCache(std::string root) : root_(std::move(root)) {}
    // From now on one of the service's own files (privateFiles) is treated exactly like a
    // missing file by every call below, decided from the folder and the file opened.
    void keepOut(Gondal::PrivateFiles privateFiles);
    // Looks for relative (a name from a request) below the trusted host folder folder:
    // folder's links are resolved once per cache, relative never leaves it ("..", an
    // absolute path) and is reached without links. True with found (the link-free path,
    // for the calls below) and size when it is a regular file. Never throws.
    bool findIn(const std::string& folder, const std::string& relative, std::string& found,
                uint64_t* size = nullptr);
    // True when path is a regular file reached without links; with size, its size too.
    // Never throws.
    bool fileExists(const std::string& path, uint64_t* size = nullptr);
    // Its size; throws Gondal::FileSystemException when it is not a regular file reached
    // without links (a missing file included).
    uint64_t fileSizeOf(const std::string& path);
    // Opens path for reading and gives its size; throws as fileSizeOf does.
    uint64_t open(Gondal::Win32FileStream64& stream, const std::string& path);
    void clear() {
        folders_.clear();
        resolved_.clear();
    }

private:
    struct Opened {
        Gondal::Beneath::Folder folder;
        bool kept;  // a folder of the service's own that nothing is taken from
    };
    // The folder holding path and path's last piece; null when path is not below root, its
    // folder cannot be opened, or the folder is one of the service's own.
    const Gondal::Beneath::Folder* folderOf(const std::string& path, std::string& name);

    static constexpr std::size_t KEPT_FOLDERS = 16;
    std::string root_;
    std::map<std::string, Opened> folders_;  // by path below root
    std::map<std::string, std::string> resolved_;  // host folder -> its link-free form
    Gondal::PrivateFiles private_;  // empty until keepOut
};

}  // namespace KordoPlugin
