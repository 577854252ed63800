// FileStream on a local file (a file on a card reader's volume or on this computer),
// through the platform 64-bit file stream. Owned by the operation that opened it.
#pragma once
#include <map>
#include <memory>
#include <string>

#include "Common/KordoPluginFileStream.h"

namespace Gondal {
class Card;
}

namespace KordoPlugin {

class StandardFileStream : public FileStream {
public:
    // A non-empty path is opened at once for reading.
    explicit StandardFileStream(const std::string& path = std::string());
    // Opens path, a full path below root (as cardPath or the source search made it), for
    // reading: resolved beneath root without following links, a regular file only.
    StandardFileStream(const std::string& root, const std::string& path);
    // The same on the card an operation holds.
    StandardFileStream(const Gondal::Card& card, const std::string& path);
    ~StandardFileStream() override;
    StandardFileStream(const StandardFileStream&) = delete;
    StandardFileStream& operator=(const StandardFileStream&) = delete;

    // Modes 0 "r", 1 "w", 2 "r+"; any other throws Exceptions::WrongArgument
    // "Unknown OpenMode N". Opening an open stream fails in the platform stream.
    void open(const std::string& path, OpenMode mode, uint64_t size) override;
    bool seek(uint64_t position) override;
    uint64_t tell() override;
    uint32_t read(char* buffer, uint32_t length) override;
    void write(const char* buffer, uint32_t length) override;
    void close() override;
    uint64_t size() override;
    const std::string& name() override { return name_; }
    // Drops the file's cached pages, so what is read next comes from the card itself.
    void readFromMedium();

private:
    struct File;  // the platform stream
    std::map<int, std::string> modeTexts_;
    std::unique_ptr<File> file_;
    std::string name_;
    bool open_ = false;
};

}  // namespace KordoPlugin
