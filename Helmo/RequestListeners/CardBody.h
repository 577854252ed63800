// What the card commands' JSON bodies carry, and the one reader that fills it from a
// command's field table. A body is read whole before anything is opened or submitted:
// a member that should be a list and is something else refuses the command (BadCommand)
// in the order the table names the members; other members read as "" / 0 / false when
// absent or of another kind. Pure functions, callable from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "Ruvel/TaggedValue.h"

namespace RequestListeners {

// One element of a body's "files" list of objects.
struct CardFile {
    std::string filePath;
    std::string sourceFile;
    std::string destinationPath;
    std::uint32_t headerSize = 0;  // the low 32 bits of the number
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

// One element of a body's "maps" list.
struct CardMap {
    std::string cartridgeCode;
    std::string version;
    std::vector<std::string> paths;
    std::vector<std::string> files;
};

struct CardBody {
    std::string operationCode;
    std::string cartridgeCode;
    std::string device;
    std::string slot;
    std::string version;
    std::vector<std::string> paths;
    bool needsEject = false;
    std::vector<std::string> fileNames;  // "files" as a list of texts
    std::vector<CardFile> files;         // "files" as a list of objects
    std::vector<CardMap> maps;
};

// One member of a record: its key and where its value goes (the member's type says how
// it is read).
template <class Record>
struct CardField {
    using Member = std::variant<std::string Record::*, std::uint32_t Record::*, bool Record::*,
                                std::vector<std::string> Record::*,
                                std::vector<CardFile> Record::*, std::vector<CardMap> Record::*>;
    const char* key;
    Member member;
};

// The members one command reads, in the order it reads them.
struct CardBodyFields {
    bool operationCode;                          // the body carries "operationCode"
    std::vector<CardField<CardBody>> members;
    std::vector<CardField<CardFile>> fileMembers;  // of each object of "files"
};

// The members of the body (a JSON object) that fields names; BadCommand for a missing or
// over-long operation code or a member that should be a list and is not.
CardBody readCardBody(const Ruvel::TaggedValue& body, const CardBodyFields& fields);

}  // namespace RequestListeners
