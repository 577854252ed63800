// The files of an erase request (and of the dealer clean-up): device, slot and one card
// path per file. Plain value.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "Drovane/Property.h"

namespace Drovane {

class Files2Erase {
public:
    void addFile(const std::string& path) { files_.push_back(path); }
    std::size_t getFileCount() const { return files_.size(); }
    std::string& getFileAt(std::size_t index) { return files_.at(index); }
    const std::string& getFileAt(std::size_t index) const { return files_.at(index); }
    const std::vector<std::string>& getFiles() const { return files_; }

    DROVANE_VALUE(std::string, Device, device)
    DROVANE_VALUE(std::string, Slot, slot)

private:
    std::vector<std::string> files_;
};

}  // namespace Drovane
