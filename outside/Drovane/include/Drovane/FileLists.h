// The file lists of the card requests (Files2Write, Files2Verify, Files2Checksum,
// Files2Erase, Files2Read) and of the read-files answer (FilesRead), generated from
// FileListTable.def (see there how to add one). Plain values: a handler copies the list of
// its request and may rewrite the paths of its copy.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Drovane/Api.h"
#include "Drovane/MessageMacros.h"
#include "Drovane/StringList.h"

namespace Drovane {

class JournalWriter;  // the library's journal line builder (internal)

// The files of one list, in the order they were added.
template <class FileT>
class FileList {
public:
    using File = FileT;

    // Adds a file, or a file made of its fields in row order.
    template <class... Fields>
    void addFile(Fields&&... fields) {
        files_.emplace_back(std::forward<Fields>(fields)...);
    }
    std::size_t getFileCount() const { return files_.size(); }
    File& getFileAt(std::size_t index) { return files_.at(index); }
    const File& getFileAt(std::size_t index) const { return files_.at(index); }
    File& operator[](std::size_t index) { return files_.at(index); }
    const File& operator[](std::size_t index) const { return files_.at(index); }
    const std::vector<File>& getFiles() const { return files_; }

private:
    std::vector<File> files_;
};

// Drops the leading comma of DROVANE_PARAM_FIELDS.
#define DROVANE_AFTER_FIRST(...) DROVANE_AFTER_FIRST_I(__VA_ARGS__)
#define DROVANE_AFTER_FIRST_I(first, ...) __VA_ARGS__

#define DROVANE_FILE(Name, Fields)                                                  \
    class DROVANE_API Name {                                                        \
    public:                                                                         \
        explicit Name(DROVANE_AFTER_FIRST(DROVANE_PARAM_FIELDS(Fields))) {          \
            DROVANE_INIT_FIELDS(Fields)                                             \
        }                                                                           \
        void writeFields(JournalWriter& out) const;                                 \
        DROVANE_DECLARE_FIELDS(Fields)                                              \
    };
#define DROVANE_LIST(Name, File, Fields)                                            \
    class DROVANE_API Name : public FileList<File> {                                \
    public:                                                                         \
        void writeFields(JournalWriter& out) const;                                 \
        DROVANE_DECLARE_FIELDS(Fields)                                              \
    };
#include "Drovane/FileListTable.def"
#undef DROVANE_LIST
#undef DROVANE_FILE

}  // namespace Drovane
