// Guarded file streams over the platform stream (Gondal::Win32FileStream64 by default).
// Stream_T keeps an open flag and refuses to close, read or write while closed, with the
// texts below; FileStream64_T adds open. The destructor closes an open stream. Owned by its
// user, one thread at a time. Failures of the platform stream (a missing file, a full disk)
// pass through as its Gondal exceptions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "Gondal/Exception.h"
#include "Gondal/Stream.h"
#include "Gondal/Win32FileStream64.h"
#include "platform/Packet_T.h"

template <class Impl = Gondal::Win32FileStream64>
class Stream_T : public Gondal::Stream {
public:
    Stream_T() = default;
    ~Stream_T() override {
        if (!open_) return;
        try {
            stream_.close();
        } catch (...) {
            // nothing more can be done for a stream that fails to close while it goes away
        }
        open_ = false;
    }
    Stream_T(const Stream_T&) = delete;
    Stream_T& operator=(const Stream_T&) = delete;

    void open(const std::string& path, const std::string& mode) override = 0;

    void close() override {
        if (!open_) GONDAL_THROW(Gondal::StreamNotReadyException, "Can't close the stream because it is not open!");
        open_ = false;
        stream_.close();
    }
    // Kept for the platform interface; does nothing.
    virtual void reserved() {}
    bool isOpen() const override { return open_; }

    // Reads up to count bytes; the number read (fewer only at the end of the file).
    std::size_t read(std::size_t count, void* buffer) override {
        requireReadable();
        return stream_.read(count, buffer);
    }
    // Writes count bytes; returns count.
    std::size_t write(std::size_t count, const void* buffer) override {
        requireWritable();
        return stream_.write(count, buffer);
    }
    Stream_T& operator<<(const std::string& text) {
        write(text.data(), text.size());
        return *this;
    }
    Stream_T& operator<<(const Packet_T<char>& packet) {
        write(packet);
        return *this;
    }
    // Reads the rest of the stream into text.
    Stream_T& operator>>(std::string& text) {
        requireReadable();
        text.clear();
        char block[65536];
        for (std::size_t n; (n = stream_.read(sizeof block, block)) > 0;) text.append(block, n);
        return *this;
    }

    std::size_t read(void* buffer, std::size_t count) { return read(count, buffer); }
    // Up to count bytes as a packet (smaller at the end of the file).
    Packet_T<char> read(std::int32_t count) {
        requireReadable();
        Packet_T<char> block(count);
        std::size_t n = stream_.read(static_cast<std::size_t>(count), block.getData());
        if (n == static_cast<std::size_t>(count)) return block;
        return Packet_T<char>(static_cast<std::int32_t>(n), block.getData());
    }
    // True when every byte was written.
    bool write(const void* buffer, std::size_t count) {
        requireWritable();
        return stream_.write(count, buffer) == count;
    }
    bool write(const Packet_T<char>& packet) {
        return write(packet.getData(), static_cast<std::size_t>(packet.getSize()));
    }

    // The platform stream, for seek, tell and size.
    Impl& getStream() { return stream_; }
    const Impl& getStream() const { return stream_; }

protected:
    void setOpen(bool open) { open_ = open; }
    void requireReadable() const {
        if (!open_) GONDAL_THROW(Gondal::StreamNotReadyException, "Can't read from a closed stream!");
    }
    void requireWritable() const {
        if (!open_) GONDAL_THROW(Gondal::StreamNotReadyException, "Can't write to a closed stream!");
    }

    Impl stream_;

private:
    bool open_ = false;
};

template <class Impl = Gondal::Win32FileStream64>
class FileStream64_T : public Stream_T<Impl> {
public:
    FileStream64_T() = default;

    // Opens path with an fopen-style mode ("r", "w", "r+", "w+", "a", "b" ignored).
    void open(const std::string& path, const std::string& mode) override {
        if (this->isOpen())
            GONDAL_THROW(Gondal::StreamAlreadyOpenException, "Can't open the stream because it is already open!");
        this->stream_.open(path, mode);
        this->setOpen(true);
    }
    // Opens rel beneath root, never through a link and only a regular file ("r", "r+", "wx").
    void openBeneath(const std::string& root, const std::string& rel, const std::string& mode) {
        if (this->isOpen())
            GONDAL_THROW(Gondal::StreamAlreadyOpenException, "Can't open the stream because it is already open!");
        this->stream_.openBeneath(root, rel, mode);
        this->setOpen(true);
    }

    // The file's size in bytes.
    std::uint64_t getSize() const {
        this->requireReadable();
        return this->stream_.getSize();
    }
    // Moves to offset from the start; returns the new position.
    std::uint64_t seek(std::uint64_t offset) {
        this->requireReadable();
        return this->stream_.seek(static_cast<std::int64_t>(offset));
    }
    std::uint64_t tell() const {
        this->requireReadable();
        return this->stream_.tell();
    }
    // Pushes written bytes to the device.
    void flush() {
        this->requireWritable();
        this->stream_.flush();
    }
};
