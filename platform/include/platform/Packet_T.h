// A block of bytes that the packet owns (allocated as an array). Copying copies the bytes.
// A size of 0 holds no block. Used by one thread at a time.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "Gondal/Exception.h"

template <class T>
class Packet_T {
public:
    Packet_T() = default;

    // Copies size elements from source. A null source with a non-zero size throws
    // Gondal::Exception "Input buffer pointing to nullptr"; a negative size throws too.
    Packet_T(std::int32_t size, const T* source) {
        if (size != 0 && source == nullptr) GONDAL_THROW(Gondal::Exception, "Input buffer pointing to nullptr");
        assign(size, source);
    }

    // size elements, zero-filled.
    explicit Packet_T(std::int32_t size) {
        check(size);
        if (size > 0) {
            data_ = new T[static_cast<std::size_t>(size)]();
            size_ = size;
        }
    }

    Packet_T(const Packet_T& other) {
        requireValid(other);
        assign(other.size_, other.data_);
    }

    // Copies first, then frees the old block, so assigning a packet to itself keeps its bytes.
    Packet_T& operator=(const Packet_T& other) {
        if (this == &other) return *this;
        requireValid(other);
        Packet_T copy(other);
        swap(copy);
        return *this;
    }

    Packet_T(Packet_T&& other) noexcept { swap(other); }
    Packet_T& operator=(Packet_T&& other) noexcept {
        if (this != &other) {
            Packet_T gone(std::move(*this));
            swap(other);
        }
        return *this;
    }

    ~Packet_T() { delete[] data_; }

    std::int32_t getSize() const { return size_; }
    const T* getData() const { return data_; }
    T* getData() { return data_; }
    bool empty() const { return size_ == 0; }

    void swap(Packet_T& other) noexcept {
        std::swap(size_, other.size_);
        std::swap(data_, other.data_);
    }

private:
    static void check(std::int32_t size) {
        if (size < 0) GONDAL_THROW(Gondal::Exception, "Negative packet size " + std::to_string(size));
    }
    static void requireValid(const Packet_T& other) {
        if (other.data_ == nullptr && other.size_ != 0)
            GONDAL_THROW(Gondal::Exception, "Input buffer pointing to nullptr and size != 0!");
    }
    // Replaces the content with a copy of size elements of source (allocates before freeing).
    void assign(std::int32_t size, const T* source) {
        check(size);
        T* block = nullptr;
        if (size > 0) {
            block = new T[static_cast<std::size_t>(size)];
            std::copy(source, source + size, block);
        }
        delete[] data_;
        data_ = block;
        size_ = size;
    }

    std::int32_t size_ = 0;
    T* data_ = nullptr;
};
