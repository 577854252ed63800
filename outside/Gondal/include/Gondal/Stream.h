// The platform's byte stream interface: a file (or other byte source) opened by path and mode.
// Implementations throw the Gondal exceptions; one stream is used by one thread at a time.
#pragma once
#include <cstddef>
#include <string>

namespace Gondal {

class Stream {
public:
    virtual ~Stream();

    // mode like fopen: "r", "w", "a", with "+" for both directions; "b"/"t" are ignored.
    virtual void open(const std::string& path, const std::string& mode) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Reads up to count bytes; returns the number read (less only at the end of the data).
    virtual std::size_t read(std::size_t count, void* buffer) = 0;
    // Writes all count bytes; returns count.
    virtual std::size_t write(std::size_t count, const void* buffer) = 0;
};

}  // namespace Gondal
