// Folders of a card reached without links, and the listing of every file on a card for the
// card information.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Gondal/Win32FileSystem.h"

namespace KordoPlugin {

// The folder rel ("" for the root itself; pieces joined by "/") below the open folder
// rootFd, opened for reading with no link followed on the way; -1 (errno set) when it
// cannot be.
int openCardFolder(int rootFd, const std::string& rel);

// The identity of a card folder: the same path may lead to another folder later.
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FolderIdentity& other) const {
        return device == other.device && inode == other.inode;
    }
    bool operator!=(const FolderIdentity& other) const { return !(*this == other); }
};
// The identity of the folder rel below root, reached as openCardFolder reaches it; false
// when it cannot be reached.
bool folderIdentity(const std::string& root, const std::string& rel, FolderIdentity& identity);

// Every regular file below root with its size, the path being root, "/" (unless root ends
// with one) and the names below it: a folder's own files first, then each sub-folder's, in
// the order the system lists them; one status query a file. Links are neither followed nor
// listed, FIFOs and device files are left out, and a folder that cannot be read adds
// nothing, as does one whose path below root is too long to be named (no operation could
// reach its files). However deeply the card's folders nest, the walk holds two
// descriptors and no stack frame per level: the folders still to list wait by their path.
std::vector<Gondal::Win32FileSystem::FileSize> listCardFileSizes(const std::string& root);

}  // namespace KordoPlugin
