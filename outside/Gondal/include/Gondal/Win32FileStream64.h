// A file on the host file system with 64-bit offsets, over a POSIX descriptor.
// Owned by its user; not shared between threads without a lock. The destructor closes it.
//
// Open modes (fopen style, "b" and "t" ignored): "r" read; "w" write, created/truncated;
// "a" append, created; "r+" read-write, must exist; "w+" read-write, created/truncated;
// "a+" read-append, created. A directory never opens. An "x" with "w" or "w+" ("wx", "w+x")
// creates the file only when nothing of that name exists, and never follows a link.
// Errors: opening twice throws StreamAlreadyOpenException; use while closed throws
// StreamNotReadyException; an operating-system failure throws FileSystemException whose
// message names the path and the system's reason.
#pragma once
#include <cstdint>
#include <string>

#include "Gondal/Beneath.h"
#include "Gondal/Stream.h"

namespace Gondal {

class Card;

class Win32FileStream64 : public Stream {
public:
    enum SeekOrigin { SEEK_FROM_BEGIN = 0, SEEK_FROM_CURRENT = 1, SEEK_FROM_END = 2 };

    Win32FileStream64() = default;
    Win32FileStream64(const std::string& path, const std::string& mode) { open(path, mode); }
    ~Win32FileStream64() override;
    Win32FileStream64(const Win32FileStream64&) = delete;
    Win32FileStream64& operator=(const Win32FileStream64&) = delete;

    void open(const std::string& path, const std::string& mode) override;
    // Opens rel beneath root without following any link and only as a regular file
    // (Gondal::Beneath): mode "r" or "r+" an existing file, "wx" a new one.
    void openBeneath(const std::string& root, const std::string& rel, const std::string& mode);
    // Opens rel on a held card as openBeneath does.
    void openOn(const Card& card, const std::string& rel, const std::string& mode);
    // Opens the file name of an open folder as openBeneath does ("r", "r+" or "wx"); with
    // opened, what the file opened is.
    void openIn(const Beneath::Folder& folder, const std::string& name, const std::string& mode,
                Beneath::Status* opened = nullptr);
    // Opens a new file with no name yet in folder (Beneath::Folder::openUnnamed), label
    // standing for its name in messages; false, with errno set and nothing open, when the
    // folder's file system cannot make one. Closing it before nameIn() discards it.
    bool openUnnamedIn(const Beneath::Folder& folder, const std::string& label);
    // Gives the file opened by openUnnamedIn the name name in folder; false with errno set
    // (EEXIST when the name is taken).
    bool nameIn(const Beneath::Folder& folder, const std::string& name);
    void close() override;
    bool isOpen() const override { return fd_ >= 0; }
    std::size_t read(std::size_t count, void* buffer) override;
    std::size_t write(std::size_t count, const void* buffer) override;

    // Copies count bytes from source's position to this file's position inside the kernel
    // (copy_file_range), both positions moving on; copied tells how many (fewer only when
    // the source ended). false, with nothing copied, when the kernel cannot copy between
    // these two files (then read and write them); throws FileSystemException when the copy
    // fails.
    bool copyFrom(Win32FileStream64& source, std::size_t count, std::size_t& copied);

    // Moves the position; returns the new position from the start.
    std::uint64_t seek(std::int64_t offset, SeekOrigin origin = SEEK_FROM_BEGIN);
    std::uint64_t tell() const;
    std::uint64_t getSize() const;
    // Pushes written data to the device (fsync).
    void flush();
    // Pushes the file's data and size to the device (fdatasync); throws FileSystemException
    // when that fails.
    void flushData();
    // Writes the file's dirty pages to the device (without a flush of the device's cache)
    // and drops its cached pages, so that the next read of it comes from the medium
    // itself. Best effort: never throws.
    void dropCachedPages();
    const std::string& getPath() const { return path_; }

private:
    friend class WriteBackWindow;  // starts and waits for the write-back of its ranges
    void requireOpen(const char* function) const;
    static Beneath::Mode modeOf(const std::string& mode, const std::string& name);

    int fd_ = -1;
    std::string path_;
};

}  // namespace Gondal
