// The host's picture in memory: 8-bit red, green, blue triples, rows top
// down, each row 3 x width bytes with no padding, in one block of memory;
// and the sink that takes a picture's rows as they arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <utility>

#include "cinhost/messages/Failure.h"
#include "cinhost/platform/Platform.h"

namespace cinhost {

// The bytes of an image: a block of memory from the platform, whose bytes
// start undefined (every writer of an image fills all of them), or a
// read-only view into a mapped file, which only savers read.
class Pixels {
public:
    Pixels() = default;
    ~Pixels() { release(); }
    Pixels(Pixels &&other) noexcept { swap(other); }
    Pixels &operator=(Pixels &&other) noexcept
    {
        swap(other);
        return *this;
    }
    Pixels(const Pixels &) = delete;
    Pixels &operator=(const Pixels &) = delete;

    // Obtains size bytes in place of what it held, and spare bytes after
    // them that a reader may use while it fills them; throws std::bad_alloc.
    void allocate(size_t size, size_t spare = 0)
    {
        void *block = allocateImageMemory(size + spare);
        if (size + spare > 0 && !block) throw std::bad_alloc();
        release();
        block_ = block;
        blockSize_ = size + spare;
        mapped_ = false;
        data_ = static_cast<uint8_t *>(block);
        size_ = size;
    }
    // Takes over a mapping from mapWholeFile; the pixels are the size bytes
    // from offset on.
    void adoptView(const void *view, size_t viewSize, size_t offset, size_t size)
    {
        release();
        block_ = const_cast<void *>(view);
        blockSize_ = viewSize;
        mapped_ = true;
        data_ = static_cast<uint8_t *>(block_) + offset;
        size_ = size;
    }
    uint8_t *data() { return data_; }
    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    bool isView() const { return mapped_; }
    // True when the mapped file was cut short while it was read: some of
    // the bytes read as zeros.
    bool lost() const { return mapped_ && mappedViewLost(block_); }

private:
    void release()
    {
        if (mapped_)
            unmapWholeFile(block_, blockSize_);
        else
            releaseImageMemory(block_, blockSize_);
        block_ = nullptr;
        data_ = nullptr;
        size_ = blockSize_ = 0;
    }
    void swap(Pixels &other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(block_, other.block_);
        std::swap(blockSize_, other.blockSize_);
        std::swap(mapped_, other.mapped_);
    }

    uint8_t *data_ = nullptr;
    size_t size_ = 0;
    void *block_ = nullptr;
    size_t blockSize_ = 0;
    bool mapped_ = false;
};

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    Pixels rgb;

    size_t rowBytes() const { return 3 * (size_t)width; }
    uint8_t *row(size_t y) { return rgb.data() + y * rowBytes(); }
    const uint8_t *row(size_t y) const { return rgb.data() + y * rowBytes(); }
};

// A picture being read while it is used: waits until rows [0, rows) are in
// the picture; false when they never will be (the reading has stopped, and
// the use should stop too).
using RowsReady = std::function<bool(size_t rows)>;

// Where a picture's rows go as they arrive (a load through the module hands
// them over one at a time), each already upright: row y of the picture (0 at
// the top), 3 x width bytes of red, green, blue.
class RowSink {
public:
    virtual ~RowSink() = default;
    // False stops the load; failure() then says why.
    virtual bool putRow(size_t y, const uint8_t *rgb) noexcept = 0;
    virtual Failure failure() const = 0;
};

} // namespace cinhost
