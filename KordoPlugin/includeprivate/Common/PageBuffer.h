// A zeroed buffer for card data that starts a memory page.
#pragma once
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

namespace KordoPlugin {

// A copy of 32 KiB runs at two thirds of its speed when its source and destination sit at
// different places within a cache line, and where a heap buffer lands changes from one run
// to the next. The device's storage and the page cache start pages, and so do these.
class PageBuffer {
public:
    static constexpr std::size_t PAGE = 4096;

    explicit PageBuffer(std::size_t size)
        : data_(static_cast<unsigned char*>(::operator new(size == 0 ? 1 : size, std::align_val_t(PAGE)))),
          size_(size) {
        std::memset(data_.get(), 0, size);
    }

    unsigned char* data() { return data_.get(); }
    const unsigned char* data() const { return data_.get(); }
    char* chars() { return reinterpret_cast<char*>(data_.get()); }
    std::size_t size() const { return size_; }

private:
    struct Release {
        void operator()(unsigned char* p) const { ::operator delete(p, std::align_val_t(PAGE)); }
    };
    std::unique_ptr<unsigned char, Release> data_;
    std::size_t size_;
};

}  // namespace KordoPlugin
