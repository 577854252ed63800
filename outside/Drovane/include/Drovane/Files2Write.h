// The files of a write request and the parameters that travel with them: cartridge code,
// device, slot, version, search folders, eject flag, and one (source, destination) pair
// per file. Plain value; the handler copies it and may rewrite the paths of its copy.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "Drovane/Property.h"
#include "Drovane/StringList.h"

namespace Drovane {

class Files2Write {
public:
    class File {
    public:
        File() = default;
        File(std::string sourcePath, std::string destinationPath)
            : sourcePath_(std::move(sourcePath)), destinationPath_(std::move(destinationPath)) {}
        DROVANE_VALUE(std::string, SourcePath, sourcePath)
        DROVANE_VALUE(std::string, DestinationPath, destinationPath)
    };

    void addFile(const File& file) { files_.push_back(file); }
    void addFile(const std::string& sourcePath, const std::string& destinationPath) {
        files_.emplace_back(sourcePath, destinationPath);
    }
    std::size_t getFileCount() const { return files_.size(); }
    File& getFileAt(std::size_t index) { return files_.at(index); }
    const File& getFileAt(std::size_t index) const { return files_.at(index); }
    File& operator[](std::size_t index) { return files_.at(index); }
    const File& operator[](std::size_t index) const { return files_.at(index); }
    const std::vector<File>& getFiles() const { return files_; }

    DROVANE_VALUE(std::string, CartridgeCode, cartridgeCode)
    DROVANE_VALUE(std::string, Device, device)
    DROVANE_VALUE(std::string, Slot, slot)
    DROVANE_VALUE(std::string, Version, version)
    DROVANE_VALUE(StringList, Paths, paths)
    DROVANE_FLAG(NeedsEject, needsEject)

private:
    std::vector<File> files_;
};

}  // namespace Drovane
