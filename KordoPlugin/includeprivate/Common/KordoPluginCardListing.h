// The identity of a card folder (device and inode), kept by the card reader's enumeration
// and by a write for the folders it made its copies in: the same path may lead to another
// folder later. Plain value; any thread.
#pragma once
#include <cstdint>

namespace KordoPlugin {

struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FolderIdentity& other) const {
        return device == other.device && inode == other.inode;
    }
    bool operator!=(const FolderIdentity& other) const { return !(*this == other); }
};

}  // namespace KordoPlugin
