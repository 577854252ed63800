/*
 * Wraps a Gondal file stream behind an interface with open modes and an explicit open state. The
 * constructors or open() set open_ and name_, and the other operations check open_ first and throw
 * StreamNotReadyException when it is false. Positions, data and sizes then pass straight through
 * to the wrapped stream.
 */
#include "Common/KordoPluginStandardFileStream.h"

#include "Common/KordoPluginException.h"
#include "Common/KordoPluginFileUtils.h"
#include "Gondal/Card.h"
#include "Gondal/Exception.h"
#include "Gondal/Win32FileStream64.h"

namespace KordoPlugin {

struct StandardFileStream::File {
    Gondal::Win32FileStream64 stream;
};

namespace {
const char* const SOURCE = KORDO_SOURCE("KordoPluginStandardFileStream");

void requireOpen(bool open, const char* message) {
    if (!open) GONDAL_THROW(Gondal::StreamNotReadyException, message);
}
}  // namespace

// An empty path gives a closed stream that open() can use later; any other path is opened for
// reading.
StandardFileStream::StandardFileStream(const std::string& path)
    : modeTexts_{{READ, "r"}, {WRITE, "w"}, {READ_WRITE, "r+"}},
      file_(std::make_unique<File>()) {
    if (!path.empty()) open(path, READ, 0);
}

StandardFileStream::StandardFileStream(const std::string& root, const std::string& path)
    : StandardFileStream() {
    // open_ is set only after the open has succeeded, so if this throws, the destructor has no
    // stream to close.
    file_->stream.openBeneath(root, relativeTo(root, path), "r");
    name_ = path;
    open_ = true;
}

StandardFileStream::StandardFileStream(const Gondal::Card& card, const std::string& path)
    : StandardFileStream() {
    file_->stream.openOn(card, relativeTo(card.root(), path), "r");
    name_ = path;
    open_ = true;
}

StandardFileStream::~StandardFileStream() {
    if (open_) {
        // An exception leaving a destructor would end the process, so a failed close is dropped
        // here. Callers that need to know about it must call close() themselves.
        try {
            file_->stream.close();
        } catch (...) {
        }
        name_.clear();
    }
}

void StandardFileStream::open(const std::string& path, OpenMode mode, uint64_t) {
    // The mode is checked before the open state, so an unknown mode is reported as WrongArgument
    // even on an open stream.
    auto text = modeTexts_.find(mode);
    if (text == modeTexts_.end()) {
        KORDO_THROW(Exceptions::WrongArgument, "Unknown OpenMode " + std::to_string(mode), SOURCE,
                    "KordoPlugin::StandardFileStream::open");
    }
    if (open_) {
        GONDAL_THROW(Gondal::StreamAlreadyOpenException,
                     "Can't open the stream because it is already open!");
    }
    file_->stream.open(path, text->second);
    name_ = path;
    open_ = true;
}

bool StandardFileStream::seek(uint64_t position) {
    requireOpen(open_, "Can't seek in a closed stream!");
    // True only if the stream reports exactly the requested position after the move.
    return file_->stream.seek(static_cast<int64_t>(position)) == position;
}

uint64_t StandardFileStream::tell() {
    requireOpen(open_, "Can't tell the position of a closed stream!");
    return file_->stream.tell();
}

uint32_t StandardFileStream::read(char* buffer, uint32_t length) {
    requireOpen(open_, "Can't read from a closed stream!");
    return static_cast<uint32_t>(file_->stream.read(length, buffer));
}

void StandardFileStream::write(const char* buffer, uint32_t length) {
    requireOpen(open_, "Can't write to a closed stream!");
    file_->stream.write(length, buffer);
}

void StandardFileStream::close() {
    requireOpen(open_, "Can't close the stream because it is not open!");
    // Cleared before the real close: if that throws, the object already counts as closed and the
    // destructor does not close the stream a second time.
    open_ = false;
    name_.clear();
    file_->stream.close();
}

void StandardFileStream::readFromMedium() {
    requireOpen(open_, "Can't read a closed stream!");
    file_->stream.dropCachedPages();
}

uint64_t StandardFileStream::size() {
    requireOpen(open_, "Can't get the size of a closed stream!");
    return file_->stream.getSize();
}

}  // namespace KordoPlugin
