// A file on a card: a local file (StandardFileStream) or a file on the programmer's SD card.
// Used by one operation thread at a time.
#pragma once
#include <cstdint>
#include <string>

namespace KordoPlugin {

class FileStream {
public:
    enum OpenMode : int32_t { READ = 0, WRITE = 1, READ_WRITE = 2 };

    virtual ~FileStream();

    // size: the byte count the caller will write (only the programmer's stream uses it).
    virtual void open(const std::string& path, OpenMode mode, uint64_t size) = 0;
    virtual bool seek(uint64_t position) = 0;
    virtual uint64_t tell() = 0;
    // Reads up to length bytes at the position; answers the bytes actually read, fewer
    // only at the end of the file. Use readFully() where a whole block is expected.
    virtual uint32_t read(char* buffer, uint32_t length) = 0;
    // Writes all length bytes at the position or throws.
    virtual void write(const char* buffer, uint32_t length) = 0;
    virtual void close() = 0;
    virtual uint64_t size() = 0;
    // The path of the last successful open; empty when closed.
    virtual const std::string& name() = 0;

    // Reads exactly length bytes or throws Gondal::FileSystemException: a short read never
    // leaves stale bytes in the buffer that a caller would take as data.
    void readFully(char* buffer, uint32_t length);
};

}  // namespace KordoPlugin
