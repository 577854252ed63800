// The files of a checksum request: device, slot and one (card path, header size) entry
// per file. Plain value.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Drovane/Property.h"

namespace Drovane {

// Collects the entries of a checksum request in the order they were added, next to the device and
// slot they belong to. Duplicates are kept, as addFile does not compare paths.
class Files2Checksum {
public:
    class File {
    public:
        File() = default;
        File(std::string path, std::uint32_t headerSize)
            : path_(std::move(path)), headerSize_(headerSize) {}
        DROVANE_VALUE(std::string, Path, path)
        DROVANE_NUMBER(std::uint32_t, HeaderSize, headerSize)
    };

    void addFile(const File& file) { files_.push_back(file); }
    void addFile(const std::string& path, std::uint32_t headerSize) {
        files_.emplace_back(path, headerSize);
    }
    std::size_t getFileCount() const { return files_.size(); }
    // Throws std::out_of_range for an index at or past getFileCount(). The reference allows
    // changing the entry in place, but a later addFile may move the entries and leave it dangling.
    File& getFileAt(std::size_t index) { return files_.at(index); }
    const File& getFileAt(std::size_t index) const { return files_.at(index); }
    const std::vector<File>& getFiles() const { return files_; }

    DROVANE_VALUE(std::string, Device, device)
    DROVANE_VALUE(std::string, Slot, slot)

private:
    std::vector<File> files_;
};

}  // namespace Drovane
