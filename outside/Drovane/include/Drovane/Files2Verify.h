// The files of a verify request: cartridge code, version, device, slot, search folders and
// one (header size, source, destination) entry per file. Plain value.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Drovane/Property.h"
#include "Drovane/StringList.h"

namespace Drovane {

// Pairs a list of files, filled by addFile in call order, with one set of request-wide values that
// apply to every entry. A caller can still change an entry in place through the mutable accessors,
// while getFiles gives a read-only view of the same vector.
class Files2Verify {
public:
    class File {
    public:
        File() = default;
        // Strings come in by value and are moved into the members, so a caller passing temporaries
        // avoids a second copy.
        File(std::uint32_t headerSize, std::string sourcePath, std::string destinationPath)
            : headerSize_(headerSize),
              sourcePath_(std::move(sourcePath)),
              destinationPath_(std::move(destinationPath)) {}
        DROVANE_NUMBER(std::uint32_t, HeaderSize, headerSize)
        DROVANE_VALUE(std::string, SourcePath, sourcePath)
        DROVANE_VALUE(std::string, DestinationPath, destinationPath)
    };

    void addFile(const File& file) { files_.push_back(file); }
    void addFile(std::uint32_t headerSize, const std::string& sourcePath,
                 const std::string& destinationPath) {
        files_.emplace_back(headerSize, sourcePath, destinationPath);
    }
    std::size_t getFileCount() const { return files_.size(); }
    File& getFileAt(std::size_t index) { return files_.at(index); }
    const File& getFileAt(std::size_t index) const { return files_.at(index); }
    // Unlike std::vector's own operator[], this one is bounds-checked: with 2 files, index 2
    // throws std::out_of_range. References from here or getFileAt may dangle once addFile grows
    // the vector.
    File& operator[](std::size_t index) { return files_.at(index); }
    const File& operator[](std::size_t index) const { return files_.at(index); }
    const std::vector<File>& getFiles() const { return files_; }

    DROVANE_VALUE(std::string, CartridgeCode, cartridgeCode)
    DROVANE_VALUE(std::string, Version, version)
    DROVANE_VALUE(std::string, Device, device)
    DROVANE_VALUE(std::string, Slot, slot)
    DROVANE_VALUE(StringList, Paths, paths)

private:
    std::vector<File> files_;
};

}  // namespace Drovane
