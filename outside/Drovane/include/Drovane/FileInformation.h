// One file on a card in the card-information answer: path and size as decimal text.
#pragma once
#include <string>
#include <vector>

namespace Drovane {

class FileInformation {
public:
    FileInformation() = default;
    FileInformation(std::string path, std::string size)
        : path_(std::move(path)), size_(std::move(size)) {}

    const std::string& getPath() const { return path_; }
    const std::string& getSize() const { return size_; }

private:
    std::string path_;
    std::string size_;
};

using FileInformationList = std::vector<FileInformation>;

}  // namespace Drovane
