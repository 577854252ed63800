/*
 * Path, file and card helpers, in two families. Those given a plain path hand it to the file
 * system as it is. Those given a root or a card first cut the path down to a part relative to that
 * root, then open or remove beneath it. FolderCache does the same for many look-ups under one
 * root, keeping folders open between calls and hiding private files. Many of the yes-or-no helpers
 * turn exceptions into false, while those that return a size or a path may throw.
 */
#include "Common/KordoPluginFileUtils.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>

#include "Common/KordoPluginException.h"
#include "Gondal/Beneath.h"
#include "Gondal/Exception.h"
#include "Gondal/Win32FileStream64.h"
#include "Gondal/Win32FileSystem.h"
#include "Gondal/Win32Timer.h"
#include "platform/FileUtils.h"

namespace KordoPlugin {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// What the helpers that never throw answer: call(), or false when it throws.
template <class Call>
bool falseOnThrow(Call call) {
    try {
        return call();
    } catch (...) {
        return false;
    }
}

// The full paths of the folder's files, then of each sub-folder's, as list(folder, kind)
// names them.
template <class List>
std::list<std::string> filesBelow(const std::string& folder, const List& list) {
    std::list<std::string> paths;
    for (const auto& name : list(folder, LIST_FILES)) paths.push_back(joinPath(folder, name));
    for (const auto& name : list(folder, LIST_DIRECTORIES)) {
        // Without this the walk would enter the same folder again, or its parent, and never end.
        if (name == "." || name == "..") continue;
        paths.splice(paths.end(), filesBelow(joinPath(folder, name), list));
    }
    return paths;
}

}  // namespace

std::string getPathSeparator() { return pathSeparator(); }

std::string joinPath(const std::string& root, const std::string& name) {
    // Looks only at the last character of root: both "/m" and "/m/" lead to a single separator
    // before the name. With an empty name the result is root with a trailing separator, which
    // relativeOf relies on.
    if (!root.empty() && isSeparator(root.back())) return root + name;
    return root + getPathSeparator() + name;
}

bool fileExists(const std::string& path) {
    return falseOnThrow([&] { return Gondal::Win32FileSystem::fileExists(path); });
}

uint64_t fileSizeOf(const std::string& path) {
    Gondal::Win32FileStream64 file(path, "r");
    const uint64_t size = file.getSize();
    file.close();
    return size;
}

bool deleteFile(const std::string& path) {
    // A file's own mode does not stop its deletion here, so there is nothing to clear.
    return falseOnThrow([&] { return Gondal::Win32FileSystem::removeFile(path); });
}

// A folder that can't be read gives an empty list, just like an empty folder. A kind other than
// the two tested below keeps every entry, links included.
std::list<std::string> listDirectory(const std::string& folder, int kind) {
    std::list<std::string> names;
    std::vector<Gondal::Win32FileSystem::Entry> entries;
    try {
        entries = Gondal::Win32FileSystem::listDirectory(folder);
    } catch (...) {
        return names;
    }
    for (const auto& entry : entries) {
        // Links are neither files nor folders of a card: following them could leave the
        // card or walk in a circle.
        bool keep = true;
        if (kind == LIST_DIRECTORIES) keep = entry.isDirectory && !entry.isSymbolicLink;
        else if (kind == LIST_FILES)
            keep = !entry.isSymbolicLink && fileExists(joinPath(folder, entry.name));
        if (keep) names.push_back(entry.name);
    }
    return names;
}

std::list<std::string> listFilesRecursive(const std::string& folder) {
    return filesBelow(folder,
                      [](const std::string& at, int kind) { return listDirectory(at, kind); });
}

bool createDirectories(const std::string& path) {
    if (path.empty()) return false;
    try {
        // Runs to path.size() inclusive, so that the end counts as a separator: "/a/b" gives the
        // prefixes "", "/a" and "/a/b", parents first. The empty one and a top-level one such as
        // "C:" are skipped, as there is nothing to create.
        for (std::string::size_type i = 0; i <= path.size(); ++i) {
            if (i < path.size() && !isSeparator(path[i])) continue;
            const std::string prefix = path.substr(0, i);
            if (prefix.empty() || isTopLevelPath(prefix)) continue;
            if (Gondal::Win32FileSystem::isDirectory(prefix)) continue;
            if (!Gondal::Win32FileSystem::createDirectory(prefix)) return false;
        }
    } catch (...) {
        return false;
    }
    return true;
}

// Proves writability by doing it: creates a small file and removes it. The answer is true only
// when both succeed.
bool isDirectoryWritable(const std::string& folder) {
    try {
        const std::string probe =
            joinPath(folder, toString(Gondal::Win32Timer::system(3)) + ".chk");
        Gondal::Win32FileStream64 file(probe, "w+");
        file.close();
        return deleteFile(probe);
    } catch (...) {
        return false;
    }
}

// newEnding must bring its own dot, since the old one is cut off: "a/b.bin" with ".map" gives
// "a/b.map". A path without a dot gives an empty string, not the path unchanged.
std::string replaceExtension(const std::string& path, const std::string& newEnding) {
    const auto dot = path.rfind('.');
    if (dot == std::string::npos) return std::string();
    return path.substr(0, dot) + newEnding;
}

// An empty result can mean no separator at all or a path directly under the root: both "a" and
// "/a" give "".
std::string getDirectory(const std::string& path) {
    const auto sep = path.find_last_of("\\/");
    if (sep == std::string::npos) return std::string();
    return path.substr(0, sep);
}

// True when no separator is left after dropping one trailing one: "C:", "C:\" and "/" are top
// level, "/a" is not. An empty path is too.
bool isTopLevelPath(const std::string& path) {
    std::string p = path;
    if (!p.empty() && isSeparator(p.back())) p.pop_back();
    return p.find_first_of("\\/") == std::string::npos;
}

std::string ensureTrailingChar(const std::string& path, char c) {
    if (!path.empty() && path.back() == c) return path;
    return path + c;
}

// Removes at most one character: "a//" with "/" becomes "a/".
std::string stripTrailingSeparator(const std::string& path, const std::string& chars) {
    if (!path.empty() && chars.find(path.back()) != std::string::npos)
        return path.substr(0, path.size() - 1);
    return path;
}

std::string ensureLeadingBackslash(const std::string& path) {
    if (!path.empty() && path.front() == '\\') return path;
    return "\\" + path;
}

std::string toBackslashes(const std::string& path) {
    std::string out = path;
    for (auto& c : out)
        if (c == '/') c = '\\';
    return out;
}

// Uses the stream's default format of six significant digits, so 1234567 becomes "1.23457e+06".
std::string toString(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Refuses what could lead out of a root once joined to it: an empty or absolute path, an embedded
// zero byte, a drive prefix such as "C:", or a ".." component. Both kinds of slash separate
// components.
bool isSafeRelativePath(const std::string& rel) {
    if (rel.empty() || isSeparator(rel.front())) return false;
    if (rel.find('\0') != std::string::npos) return false;
    if (rel.size() >= 2 && std::isalpha(static_cast<unsigned char>(rel[0])) && rel[1] == ':')
        return false;
    std::string::size_type start = 0;
    while (start <= rel.size()) {
        auto end = rel.find_first_of("\\/", start);
        if (end == std::string::npos) end = rel.size();
        // Compares whole components: "a/../b" is refused, while "a..b" passes.
        if (rel.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

// Only the relative part has its backslashes turned, and root is used as given: "/m/" and
// "DIR\F.BIN" give "/m/DIR/F.BIN".
std::string cardPath(const std::string& root, const std::string& rel) {
    if (!isSafeRelativePath(rel)) {
        KORDO_THROW(Exceptions::WrongArgument, "Path outside the card: " + rel,
                    KORDO_SOURCE("KordoPluginFileUtils"), "KordoPlugin::cardPath");
    }
    std::string host = rel;
    for (auto& c : host)
        if (c == '\\') c = '/';
    return joinPath(root, host);
}

const char* const HOST_ROOT = "/";

namespace {

using Gondal::Beneath;

std::string withSlashes(std::string path) {
    for (auto& c : path)
        if (c == '\\') c = '/';
    return path;
}

// relativeTo for the helpers that never throw: false when path is not below root.
bool relativeOf(const std::string& root, const std::string& path, std::string& rel) {
    // The trailing separator matters: without it "/card2/x" would count as below "/card".
    const std::string prefix = joinPath(root, "");
    if (path.compare(0, prefix.size(), prefix) != 0) {
        // The root itself, with or without its trailing separator.
        if (path + getPathSeparator() != prefix && path != prefix) return false;
        rel.clear();
        return true;
    }
    rel = withSlashes(path.substr(prefix.size()));
    return true;
}

}  // namespace

// The throwing form of relativeOf. The root itself gives an empty string.
std::string relativeTo(const std::string& root, const std::string& path) {
    std::string rel;
    if (!relativeOf(root, path, rel)) {
        KORDO_THROW(Exceptions::WrongArgument, "Path outside the card: " + path,
                    KORDO_SOURCE("KordoPluginFileUtils"), "KordoPlugin::relativeTo");
    }
    return rel;
}

// Only a regular file counts. A path outside root and a failed look both answer false.
bool fileExists(const std::string& root, const std::string& path) {
    std::string rel;
    return falseOnThrow([&] {
        return relativeOf(root, path, rel) && Beneath::kindOf(root, rel) == Beneath::Kind::REGULAR;
    });
}

uint64_t fileSizeOf(const std::string& root, const std::string& path) {
    Gondal::Win32FileStream64 file;
    file.openBeneath(root, relativeTo(root, path), "r");
    const uint64_t size = file.getSize();
    file.close();
    return size;
}

uint64_t fileSizeOf(const Gondal::Card& card, const std::string& path) {
    Gondal::Win32FileStream64 file;
    file.openOn(card, relativeTo(card.root(), path), "r");
    const uint64_t size = file.getSize();
    file.close();
    return size;
}

bool deleteFile(const Gondal::Card& card, const std::string& path) {
    std::string reason;
    return deleteFile(card, path, reason);
}

// reason is written only on failure. The errno is cleared first, so that a failure that sets none
// reads "no reason given" rather than showing an older error.
bool deleteFile(const Gondal::Card& card, const std::string& path, std::string& reason) {
    try {
        std::string rel;
        if (!relativeOf(card.root(), path, rel)) {
            reason = "not below the card's root";
            return false;
        }
        errno = 0;
        if (card.removeFile(rel)) return true;
        reason = lastErrorText();
    } catch (const Gondal::Exception& e) {
        reason = e.getMessage();
    } catch (const std::exception& e) {
        reason = e.what();
    }
    return false;
}

// Call it straight after the failed call, before anything else can change errno.
std::string lastErrorText() {
    const int error = errno;
    return error != 0 ? std::generic_category().message(error) : "no reason given";
}

bool isCardWritable(const Gondal::Card& card) {
    try {
        const Beneath::Folder folder = card.folder("", false);
        if (!folder.isOpen()) return false;
        // A new file with no name shows the card takes files, and leaves no entry in its
        // root to add and remove.
        const int unnamed = folder.openUnnamed();
        if (unnamed >= 0) {
            ::close(unnamed);
            return true;
        }
        // Only an error that means unnamed files aren't supported leads to the named probe. Any
        // other one says the card takes no files.
        if (!Beneath::noUnnamedFiles(errno)) return false;
        // A file system without such files (a FAT card): a named probe.
        const std::string probe = toString(Gondal::Win32Timer::system(3)) + ".chk";
        ::close(folder.openFile(probe, Beneath::Mode::CREATE));
        // The removal's result is the answer, so a true one leaves no probe behind.
        return folder.removeFile(probe);
    } catch (...) {
        return false;
    }
}

std::string resolvedFolder(const std::string& folder) { return Beneath::resolvedFolder(folder); }

namespace {
// File systems whose files stop below the size of the 64-bit offsets, by the names the
// mount table (or a FUSE driver) gives them.
struct FileSizeLimit {
    const char* type;
    uint64_t largest;
};
constexpr uint64_t FAT_LARGEST = 0xFFFFFFFFull;  // a 32-bit size field
constexpr FileSizeLimit FILE_SIZE_LIMITS[] = {
    {"vfat", FAT_LARGEST}, {"msdos", FAT_LARGEST}, {"fat", FAT_LARGEST}, {"fusefat", FAT_LARGEST}};
}  // namespace

// The limit to assume before a card is known. It equals the lowest one in the table.
uint64_t largestFileOnAnyCard() { return FAT_LARGEST; }

// An unknown type gets the FAT limit, the cautious choice. A known type missing from the table is
// taken as unlimited: "vfat" gives 4294967295, "ext4" gives UINT64_MAX. Names must match exactly,
// case included.
uint64_t largestFileOn(const Gondal::Card& card) {
    const std::string& type = card.fileSystemType();
    if (type.empty()) return FAT_LARGEST;
    for (const FileSizeLimit& limit : FILE_SIZE_LIMITS) {
        if (type == limit.type) return limit.largest;
    }
    return UINT64_MAX;
}

void FolderCache::keepOut(Gondal::PrivateFiles privateFiles) {
    private_ = std::move(privateFiles);
    // resolved_ can stay, as it holds only resolved paths and no verdicts.
    folders_.clear();  // their verdicts were made without it
}

// found and size are written only on success. The resolved form of folder is kept even when it is
// empty, so a folder that failed to resolve isn't tried again by this cache.
bool FolderCache::findIn(const std::string& folder, const std::string& relative,
                         std::string& found, uint64_t* size) {
    if (!isSafeRelativePath(relative)) return false;
    auto base = resolved_.find(folder);
    if (base == resolved_.end()) base = resolved_.emplace(folder, resolvedFolder(folder)).first;
    if (base->second.empty()) return false;
    const std::string candidate = cardPath(base->second, relative);
    if (!fileExists(candidate, size)) return false;
    found = candidate;
    return true;
}

// Splits the path at its last slash: "a/b/c.bin" below root_ gives folder "a/b" and name "c.bin",
// while a bare "c.bin" gives the root folder "". The pointer returned leads into folders_ and
// holds only until the next call or keepOut, since either may clear the map. Null means outside
// the root, not openable, or private.
const Beneath::Folder* FolderCache::folderOf(const std::string& path, std::string& name) {
    std::string rel;
    if (!relativeOf(root_, path, rel)) return nullptr;
    const auto slash = rel.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    auto found = folders_.find(folder);
    if (found == folders_.end()) {
        // Sources spread over many folders must not hold a descriptor for each of them.
        if (folders_.size() >= KEPT_FOLDERS) folders_.clear();
        Beneath::Folder opened(root_, folder, false);
        // Must be asked before the folder is moved into the map on the next line. A folder that
        // didn't open is stored as well, so its failure is remembered.
        const bool kept = opened.isOpen() && private_.holdsFolder(opened);
        found = folders_.emplace(folder, Opened{std::move(opened), kept}).first;
    }
    const Opened& opened = found->second;
    if (!opened.folder.isOpen() || opened.kept) return nullptr;
    return &opened.folder;
}

bool FolderCache::fileExists(const std::string& path, uint64_t* size) {
    return falseOnThrow([&] {
        std::string name;
        const Beneath::Folder* folder = folderOf(path, name);
        if (folder == nullptr) return false;
        const Beneath::Status status = folder->statusOf(name);
        // A private file is reported as absent, and size is left untouched.
        if (status.kind != Beneath::Kind::REGULAR || private_.holds(status)) return false;
        if (size != nullptr) *size = status.size;
        return true;
    });
}

uint64_t FolderCache::fileSizeOf(const std::string& path) {
    uint64_t size = 0;
    if (!fileExists(path, &size)) {
        GONDAL_THROW(Gondal::FileSystemException, "Can't open file " + path + ": not a regular file");
    }
    return size;
}

// Returns the size taken from the opened file itself, so it belongs to the data the caller will
// read.
uint64_t FolderCache::open(Gondal::Win32FileStream64& stream, const std::string& path) {
    std::string name;
    const Beneath::Folder* folder = folderOf(path, name);
    if (folder == nullptr) {
        GONDAL_THROW(Gondal::FileSystemException, "Can't open file " + path + ": no such folder");
    }
    // Decided from the file opened: a private file put under the name after a look at it
    // is still refused.
    Beneath::Status opened;
    stream.openIn(*folder, name, "r", &opened);
    if (private_.holds(opened)) {
        // Closed before throwing, so the caller isn't left with a stream on a private file. The
        // ENOENT text makes the refusal read like a missing file.
        stream.close();
        GONDAL_THROW(Gondal::FileSystemException,
                     "Can't open file " + path + ": " + std::strerror(ENOENT));
    }
    return opened.size;
}

}  // namespace KordoPlugin
