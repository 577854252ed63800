// The answer of a read-files operation: one (card path, Base64 content) entry per range
// read, in request order. Plain value.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "Drovane/Property.h"

namespace Drovane {

class FilesRead {
public:
    class File {
    public:
        File() = default;
        File(std::string path, std::string content)
            : path_(std::move(path)), content_(std::move(content)) {}
        DROVANE_VALUE(std::string, Path, path)
        DROVANE_VALUE(std::string, Content, content)
    };

    void addFile(const File& file) { files_.push_back(file); }
    void addFile(const std::string& path, const std::string& content) {
        files_.emplace_back(path, content);
    }
    std::size_t getFileCount() const { return files_.size(); }
    const File& getFileAt(std::size_t index) const { return files_.at(index); }
    const std::vector<File>& getFiles() const { return files_; }

private:
    std::vector<File> files_;
};

}  // namespace Drovane
