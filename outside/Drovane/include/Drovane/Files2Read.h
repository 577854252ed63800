// The byte ranges of a read-files request: device, slot and one (card path, offset,
// length) entry per range. Plain value.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Drovane/Property.h"

namespace Drovane {

// Gathers ranges in the order addFile is called and returns them by index or as one vector.
// Entries are kept as given, neither sorted nor merged, and a single device and slot apply to the
// whole list.
class Files2Read {
public:
    class File {
    public:
        File() = default;
        File(std::string path, std::uint32_t offset, std::uint32_t length)
            : path_(std::move(path)), offset_(offset), length_(length) {}
        DROVANE_VALUE(std::string, Path, path)
        DROVANE_NUMBER(std::uint32_t, Offset, offset)
        DROVANE_NUMBER(std::uint32_t, Length, length)
    };

    void addFile(const File& file) { files_.push_back(file); }
    void addFile(const std::string& path, std::uint32_t offset, std::uint32_t length) {
        // A path may come back for another range: offsets 0 and 512, each with length 512, stay
        // two entries.
        files_.emplace_back(path, offset, length);
    }
    std::size_t getFileCount() const { return files_.size(); }
    // Throws std::out_of_range at or past getFileCount(); a later addFile may invalidate the
    // reference.
    File& getFileAt(std::size_t index) { return files_.at(index); }
    const File& getFileAt(std::size_t index) const { return files_.at(index); }
    const std::vector<File>& getFiles() const { return files_; }

    DROVANE_VALUE(std::string, Device, device)
    DROVANE_VALUE(std::string, Slot, slot)

private:
    std::vector<File> files_;
};

}  // namespace Drovane
