// The host's picture in memory: 8-bit red, green, blue triples, rows top
// down, each row 3 x width bytes with no padding, in one block of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "Platform.h"

namespace cinhost {

// A block of image memory from the platform. Its bytes start undefined:
// every writer of an image fills all of them.
class Pixels {
public:
    Pixels() = default;
    ~Pixels() { releaseImageMemory(data_, size_); }
    Pixels(Pixels &&other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Pixels &operator=(Pixels &&other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        return *this;
    }
    Pixels(const Pixels &) = delete;
    Pixels &operator=(const Pixels &) = delete;

    // Obtains size bytes in place of what it held; throws std::bad_alloc.
    void allocate(size_t size)
    {
        void *block = allocateImageMemory(size);
        if (size > 0 && !block) throw std::bad_alloc();
        releaseImageMemory(data_, size_);
        data_ = static_cast<uint8_t *>(block);
        size_ = size;
    }
    uint8_t *data() { return data_; }
    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    Pixels rgb;

    size_t rowBytes() const { return 3 * (size_t)width; }
    uint8_t *row(size_t y) { return rgb.data() + y * rowBytes(); }
    const uint8_t *row(size_t y) const { return rgb.data() + y * rowBytes(); }
};

} // namespace cinhost
