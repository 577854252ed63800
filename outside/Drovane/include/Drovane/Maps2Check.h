// The charts whose files a check-available-maps request looks for: one MapInfo
// (cartridge code, version, search folders, file names) per map. Plain value.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "Drovane/StringList.h"

namespace Drovane {

// Builds up a list of maps in the order addMapInfo is called and exposes it read-only. Each entry
// carries its own search folders and file names, so two maps can be looked for in different places
// within one request.
class Maps2Check {
public:
    class MapInfo {
    public:
        MapInfo() = default;
        MapInfo(std::string cartridgeCode, std::string version, StringList paths, StringList files)
            : cartridgeCode_(std::move(cartridgeCode)),
              version_(std::move(version)),
              paths_(std::move(paths)),
              files_(std::move(files)) {}

        // There are getters only: an entry is filled through its constructor and afterwards
        // changes only by assigning a whole MapInfo.
        const std::string& getCartridgeCode() const { return cartridgeCode_; }
        const std::string& getVersion() const { return version_; }
        const StringList& getPaths() const { return paths_; }
        const StringList& getFiles() const { return files_; }

    private:
        std::string cartridgeCode_;
        std::string version_;
        StringList paths_;
        StringList files_;
    };

    // Stores a copy, so later changes to the caller's object have no effect here; a repeated
    // cartridge code adds a second entry.
    void addMapInfo(const MapInfo& map) { maps_.push_back(map); }
    std::size_t getMapCount() const { return maps_.size(); }
    const MapInfo& getMapAt(std::size_t index) const { return maps_.at(index); }
    const std::vector<MapInfo>& getMaps() const { return maps_; }

private:
    std::vector<MapInfo> maps_;
};

}  // namespace Drovane
