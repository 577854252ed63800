// The answer of a check-available-maps request: one Map per requested map (its cartridge
// code) with one FileChecked (path, file name, found flag, location word) per file name.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "Drovane/Property.h"

namespace Drovane {

class MapsChecked {
public:
    class FileChecked {
    public:
        FileChecked() = default;
        explicit FileChecked(std::string fileName) : fileName_(std::move(fileName)) {}
        DROVANE_VALUE(std::string, Path, path)
        DROVANE_VALUE(std::string, FileName, fileName)
        DROVANE_FLAG(Exists, exists)
        DROVANE_VALUE(std::string, Location, location)  // "downloaded", "external_hdd"
    };

    class Map {
    public:
        Map() = default;
        explicit Map(std::string cartridgeCode) : cartridgeCode_(std::move(cartridgeCode)) {}
        void addFile(const FileChecked& file) { files_.push_back(file); }
        std::size_t getFileCount() const { return files_.size(); }
        const FileChecked& getFileAt(std::size_t index) const { return files_.at(index); }
        const std::vector<FileChecked>& getFiles() const { return files_; }
        DROVANE_VALUE(std::string, CartridgeCode, cartridgeCode)

    private:
        std::vector<FileChecked> files_;
    };

    void addMap(const Map& map) { maps_.push_back(map); }
    std::size_t getMapCount() const { return maps_.size(); }
    const Map& getMapAt(std::size_t index) const { return maps_.at(index); }
    const std::vector<Map>& getMaps() const { return maps_; }

private:
    std::vector<Map> maps_;
};

}  // namespace Drovane
