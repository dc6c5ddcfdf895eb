// Reading PNG through libpng. libpng reports errors by longjmp, so every
// call into it sits in a small function of its own that sets the jump target
// and holds nothing that needs destroying; buffers are prepared by the
// callers. Writing is PngWrite.cpp's. Reading, libpng reads the chunks up to
// the image data; the quick reader then takes the rest itself (the image
// data read and inflated on one thread, its rows unfiltered by PngFilter.h on
// another) where the file is plainly whole and sound, and otherwise libpng
// reads the file again from its start, with its own inflate, unfiltering and
// transforms, and has the last word on what is wrong with it.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#if defined(CINHOST_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#endif

#include <libdeflate.h>
#include <png.h>

#include "cinhost/messages/Failure.h"
#include "cinhost/images/ImageFiles.h"
#include "cinhost/images/ImageSize.h"
#include "cinhost/images/PngFilter.h"
#include "cinhost/images/PngRead.h"
#include "cinhost/images/PngStream.h"
#include "cinhost/platform/Interrupt.h"
#include "cinhost/platform/Platform.h"
#include "host/HostRecords.h"

namespace cinhost {
namespace {

struct PngJob {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::FILE *input = nullptr;
    bool cutShort = false; // the input ended before libpng had what it needed
    bool tooLarge = false; // the header declares more pixels than are converted
    // A palette image is read as its indices, one byte each, and looked up
    // here: libpng would give an index past the palette as black.
    bool indexed = false;
    bool badIndex = false;
    int paletteEntries = 0;
    png_color palette[256] = {};
    int passes = 1;
    char message[200] = {};
};

void PNGCBAPI pngError(png_structp png, png_const_charp message)
{
    PngJob *job = static_cast<PngJob *>(png_get_error_ptr(png));
    std::snprintf(job->message, sizeof job->message, "%s", message);
    png_longjmp(png, 1);
}

void PNGCBAPI pngWarning(png_structp, png_const_charp) {}

// Reads for libpng, telling a file that ends early from a damaged one.
void PNGCBAPI pngRead(png_structp png, png_bytep data, size_t length)
{
    PngJob *job = static_cast<PngJob *>(png_get_io_ptr(png));
    if (std::fread(data, 1, length, job->input) != length) {
        job->cutShort = true;
        png_error(png, "file is cut short");
    }
}

// Reads the header and sets the transforms that turn any PNG into 8-bit RGB.
bool readPngHeader(PngJob &job, png_uint_32 &width, png_uint_32 &height, size_t &rowBytes)
{
    if (setjmp(png_jmpbuf(job.png))) return false;
    png_set_read_fn(job.png, &job, pngRead);
    // The size is checked here, below libpng's own default limits.
    png_set_user_limits(job.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // Only IHDR, PLTE, tRNS, IDAT and IEND shape the pixels. Every other
    // chunk is skipped unread: libpng would allocate a text chunk's declared
    // length (up to 2 GiB) before finding the file shorter.
    png_set_keep_unknown_chunks(job.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_read_info(job.png, job.info);
    int depth = 0, colorType = 0;
    png_get_IHDR(job.png, job.info, &width, &height, &depth, &colorType, nullptr, nullptr, nullptr);
    // Before libpng sizes its row buffers for the transforms.
    if (!inputSizeFits(width, height)) {
        job.tooLarge = true;
        return false;
    }
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        png_colorp palette = nullptr;
        png_get_PLTE(job.png, job.info, &palette, &job.paletteEntries);
        std::copy(palette, palette + job.paletteEntries, job.palette);
        job.indexed = true;
        png_set_packing(job.png);
    }
    if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(job.png);
    if (depth == 16) png_set_scale_16(job.png);
    // Expanding a palette also turns its tRNS chunk into alpha; all alpha goes.
    // (A palette's tRNS chunk is not looked up at all.)
    if ((colorType & PNG_COLOR_MASK_ALPHA) || (!job.indexed && png_get_valid(job.png, job.info, PNG_INFO_tRNS)))
        png_set_strip_alpha(job.png);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(job.png);
    job.passes = png_set_interlace_handling(job.png);
    png_read_update_info(job.png, job.info);
    rowBytes = png_get_rowbytes(job.png, job.info);
    return true;
}

// Row by row, each pass of an interlaced file over every row, so that no
// table of row pointers is needed.
bool readPngRows(PngJob &job, Image &image)
{
    if (setjmp(png_jmpbuf(job.png))) return false;
    for (int pass = 0; pass < job.passes; ++pass)
        for (size_t y = 0; y < image.height; ++y) png_read_row(job.png, image.row(y), nullptr);
    png_read_end(job.png, nullptr);
    return true;
}

// Each row's indices, in its first width bytes, become its colours, from
// the last pixel back so that no index is overwritten before it is read.
bool lookUpPalette(PngJob &job, Image &image)
{
    for (size_t y = 0; y < image.height; ++y) {
        uint8_t *row = image.row(y);
        for (size_t x = image.width; x-- > 0;) {
            const unsigned index = row[x];
            if (index >= (unsigned)job.paletteEntries) {
                job.badIndex = true;
                return false;
            }
            row[3 * x] = job.palette[index].red;
            row[3 * x + 1] = job.palette[index].green;
            row[3 * x + 2] = job.palette[index].blue;
        }
    }
    return true;
}

// The quick reader.

// A PNG's layout as its header gives it.
struct PngLayout {
    uint32_t width = 0, height = 0;
    int depth = 0, colorType = 0;
    size_t pixelBytes = 0; // a whole pixel's bytes; 1 for pixels smaller than a byte
    size_t rowBytes = 0;   // a row's bytes, without its filter type
};

// libpng reads the chunks up to the image data, having read the first IDAT
// chunk's length and name; false on anything libpng refuses, an interlaced
// file and one beyond the size bound.
bool readQuickHeader(PngJob &job, PngLayout &layout)
{
    if (setjmp(png_jmpbuf(job.png))) return false;
    png_set_read_fn(job.png, &job, pngRead);
    png_set_user_limits(job.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_keep_unknown_chunks(job.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_read_info(job.png, job.info);
    if (png_get_interlace_type(job.png, job.info) != PNG_INTERLACE_NONE) return false;
    layout.width = png_get_image_width(job.png, job.info);
    layout.height = png_get_image_height(job.png, job.info);
    if (!inputSizeFits(layout.width, layout.height)) return false;
    layout.depth = png_get_bit_depth(job.png, job.info);
    layout.colorType = png_get_color_type(job.png, job.info);
    const size_t bits = (size_t)png_get_channels(job.png, job.info) * layout.depth;
    layout.pixelBytes = bits < 8 ? 1 : bits / 8;
    layout.rowBytes = (layout.width * bits + 7) / 8;
    if (layout.colorType == PNG_COLOR_TYPE_PALETTE) {
        png_colorp palette = nullptr;
        if (png_get_PLTE(job.png, job.info, &palette, &job.paletteEntries) != PNG_INFO_PLTE) return false;
        std::copy(palette, palette + job.paletteEntries, job.palette);
        job.indexed = true;
    }
    return true;
}

uint32_t bigEndian32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

bool isLetter(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The chunks from the first IDAT chunk on, read in order from the file,
// libpng having read up to the first one's data: the IDAT chunks' data a
// piece at a time, each chunk's CRC checked at its end, then ancillary
// chunks, skipped, and IEND. Any fault (a CRC error in any chunk, a
// critical chunk other than IEND after the image data, a name of other
// than letters, IEND with data, a length past what the file has left, the
// file cut short) makes it stop: nothing is read after it.
class ChunkReader {
public:
    ChunkReader(std::FILE *file, uint64_t fileSize) : file_(file), fileSize_(fileSize) {}

    // To the first IDAT chunk's start, from the start of its data.
    bool begin(long imageDataStart)
    {
        if (imageDataStart < 16 || (uint64_t)imageDataStart > fileSize_ || std::fseek(file_, imageDataStart - 8, SEEK_SET) != 0)
            return false;
        at_ = (uint64_t)imageDataStart - 8;
        return nextChunk() && inImageData_;
    }

    // The next piece of image data (at most its buffer's size) in data and
    // length: 1; the image data ended, and after it the file, whole: 0; a
    // fault: -1.
    int nextPiece(uint8_t *buffer, size_t room, size_t &length)
    {
        while (inImageData_ && chunkLeft_ == 0)
            if (!endChunk() || !nextChunk()) return -1;
        if (!inImageData_) return restOfFile() ? 0 : -1;
        length = (size_t)std::min<uint64_t>(chunkLeft_, room);
        if (std::fread(buffer, 1, length, file_) != length) return -1;
        crc_ = libdeflate_crc32(crc_, buffer, length);
        chunkLeft_ -= length;
        return 1;
    }

private:
    // The CRC at the end of the chunk just read.
    bool endChunk()
    {
        uint8_t tail[4];
        return std::fread(tail, 1, 4, file_) == 4 && bigEndian32(tail) == crc_;
    }

    // The next chunk's length and name.
    bool nextChunk()
    {
        uint8_t head[8];
        if (fileSize_ - at_ < 12 || std::fread(head, 1, 8, file_) != 8) return false;
        const uint32_t length = bigEndian32(head);
        const uint8_t *name = head + 4;
        if (length > PNG_UINT_31_MAX || length > fileSize_ - at_ - 12) return false;
        if (!std::all_of(name, name + 4, isLetter)) return false;
        const bool imageData = std::memcmp(name, "IDAT", 4) == 0;
        end_ = std::memcmp(name, "IEND", 4) == 0;
        if ((imageData && !inImageData_) || (!imageData && !end_ && (name[0] & 0x20) == 0)) return false;
        inImageData_ = imageData;
        at_ += 12 + (uint64_t)length;
        chunkLeft_ = chunkLength_ = length;
        crc_ = libdeflate_crc32(0, name, 4);
        return true;
    }

    // The chunks after the image data, up to IEND, the one just begun
    // first.
    bool restOfFile()
    {
        uint8_t skipped[4096];
        for (;;) {
            while (chunkLeft_ > 0) {
                const size_t piece = (size_t)std::min<uint64_t>(chunkLeft_, sizeof skipped);
                if (std::fread(skipped, 1, piece, file_) != piece) return false;
                crc_ = libdeflate_crc32(crc_, skipped, piece);
                chunkLeft_ -= piece;
            }
            if (!endChunk()) return false;
            if (end_) return chunkLength_ == 0;
            if (!nextChunk()) return false;
        }
    }

    std::FILE *file_;
    uint64_t fileSize_;
    uint64_t at_ = 0;        // where the chunk being read ends
    uint64_t chunkLeft_ = 0; // its data not yet read
    uint64_t chunkLength_ = 0;
    uint32_t crc_ = 0;
    bool inImageData_ = true, end_ = false;
};

#if defined(CINHOST_HAVE_ISAL) && defined(__x86_64__)
// As for the writer: ISA-L returns with the upper halves of the AVX
// registers in use, which halves the speed of the SSE code after it.
__attribute__((target("avx"))) void clearUpperHalvesAfterInflate()
{
    _mm256_zeroupper();
}
#endif

// The zlib header of the image data (its first two bytes): sound, with no
// preset dictionary, and a window no distance can reach past: 32 KiB, or
// one the size of the inflated data at least, as writers choose for small
// pictures (zlib refuses a distance past the window, the inflaters here
// only one past the start).
bool soundZlibHeader(const uint8_t *head, size_t inflatedSize)
{
    const unsigned window = head[0] >> 4;
    if ((head[0] & 0x0f) != 8 || window > 7 || (head[0] << 8 | head[1]) % 31 != 0 || (head[1] & 0x20) != 0) return false;
    return window == 7 || inflatedSize <= (size_t(1) << (window + 8));
}

// A 16-bit sample, most significant byte first, rounded to 8 bits as
// libpng's png_set_scale_16 rounds it.
uint8_t scaled16(const uint8_t *p)
{
    const int high = p[0], low = p[1];
    return (uint8_t)(high + (((low - high + 128) * 65535) >> 24));
}

// Sample k of a row of samples of Depth bits, as it stands (below 8 bits,
// the most significant bits first).
template <int Depth> unsigned sampleAt(const uint8_t *row, size_t k)
{
    if constexpr (Depth == 16) {
        return scaled16(row + 2 * k);
    } else if constexpr (Depth == 8) {
        return row[k];
    } else {
        const size_t bit = k * Depth;
        return (row[bit / 8] >> (8 - Depth - bit % 8)) & ((1u << Depth) - 1);
    }
}

// One unfiltered row of the given colour type and depth as 8-bit RGB, as
// libpng's transforms give it: grey below 8 bits scaled to 0 to 255, grey
// copied to all three, alpha dropped, a palette looked up; false on a
// palette index past the palette.
template <int ColorType, int Depth> bool rowToRgb(const PngJob &job, const uint8_t *row, uint8_t *rgb, size_t width)
{
    constexpr size_t channels = ColorType == PNG_COLOR_TYPE_RGB         ? 3
                                : ColorType == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                                : ColorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                         : 1;
    for (size_t x = 0; x < width; ++x, rgb += 3) {
        if constexpr (ColorType == PNG_COLOR_TYPE_PALETTE) {
            const unsigned index = sampleAt<Depth>(row, x);
            if (index >= (unsigned)job.paletteEntries) return false;
            rgb[0] = job.palette[index].red;
            rgb[1] = job.palette[index].green;
            rgb[2] = job.palette[index].blue;
        } else if constexpr (channels <= 2) {
            unsigned grey = sampleAt<Depth>(row, x * channels);
            if constexpr (Depth < 8) grey *= 255 / ((1u << Depth) - 1);
            rgb[0] = rgb[1] = rgb[2] = (uint8_t)grey;
        } else {
            for (size_t c = 0; c < 3; ++c) rgb[c] = (uint8_t)sampleAt<Depth>(row, x * channels + c);
        }
    }
    return true;
}

using RowToRgb = bool (*)(const PngJob &, const uint8_t *, uint8_t *, size_t);

// The conversion for a colour type and depth that libpng's header check let
// through.
RowToRgb rowToRgbFor(int colorType, int depth)
{
    switch (colorType * 100 + depth) {
    case PNG_COLOR_TYPE_GRAY * 100 + 1: return rowToRgb<PNG_COLOR_TYPE_GRAY, 1>;
    case PNG_COLOR_TYPE_GRAY * 100 + 2: return rowToRgb<PNG_COLOR_TYPE_GRAY, 2>;
    case PNG_COLOR_TYPE_GRAY * 100 + 4: return rowToRgb<PNG_COLOR_TYPE_GRAY, 4>;
    case PNG_COLOR_TYPE_GRAY * 100 + 8: return rowToRgb<PNG_COLOR_TYPE_GRAY, 8>;
    case PNG_COLOR_TYPE_GRAY * 100 + 16: return rowToRgb<PNG_COLOR_TYPE_GRAY, 16>;
    case PNG_COLOR_TYPE_PALETTE * 100 + 1: return rowToRgb<PNG_COLOR_TYPE_PALETTE, 1>;
    case PNG_COLOR_TYPE_PALETTE * 100 + 2: return rowToRgb<PNG_COLOR_TYPE_PALETTE, 2>;
    case PNG_COLOR_TYPE_PALETTE * 100 + 4: return rowToRgb<PNG_COLOR_TYPE_PALETTE, 4>;
    case PNG_COLOR_TYPE_PALETTE * 100 + 8: return rowToRgb<PNG_COLOR_TYPE_PALETTE, 8>;
    case PNG_COLOR_TYPE_RGB * 100 + 16: return rowToRgb<PNG_COLOR_TYPE_RGB, 16>;
    case PNG_COLOR_TYPE_GRAY_ALPHA * 100 + 8: return rowToRgb<PNG_COLOR_TYPE_GRAY_ALPHA, 8>;
    case PNG_COLOR_TYPE_GRAY_ALPHA * 100 + 16: return rowToRgb<PNG_COLOR_TYPE_GRAY_ALPHA, 16>;
    case PNG_COLOR_TYPE_RGB_ALPHA * 100 + 8: return rowToRgb<PNG_COLOR_TYPE_RGB_ALPHA, 8>;
    case PNG_COLOR_TYPE_RGB_ALPHA * 100 + 16: return rowToRgb<PNG_COLOR_TYPE_RGB_ALPHA, 16>;
    }
    return nullptr;
}

// The quick reader's reading of one file: set up on the caller's thread
// (libpng reads the chunks before the image data, the picture is
// allocated), then the image data read (ChunkReader) and inflated on one
// thread and its rows undone and made RGB on another, a step behind, while
// the caller may use the rows done (waitForRows): the three run side by
// side, and a fourth brings in the picture's fresh pages. 8-bit RGB is inflated
// straight into the picture's own memory, which has a byte to spare for
// each row's filter type: row y's filtered bytes begin y + 1 bytes after its
// place in the picture, and unfilterRow moves each row down to its place as
// it undoes it, none overwritten before it is read. Any other kind is
// inflated into a buffer of its own, undone there in place, and converted
// row by row. Either way a row is undone only once the inflater is 32 KiB
// past it, the farthest it looks back. Any fault found on the way (the zlib
// stream damaged, short or long, a filter type past Paeth, a palette index
// past the palette, a chunk amiss) stops it, and the file is libpng's to
// read. A row is given out once the row below it is undone, which reads it
// (the use may change it: a curve maps it in place), and the last only once
// all is checked.
class QuickReading {
public:
    // The image data read at a time.
    static constexpr size_t kInputPiece = size_t(1) << 20;

    ~QuickReading()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_.store(true);
            inflatedMore_.notify_all();
        }
        if (worker_.joinable()) worker_.join();
        if (inflater_.joinable()) inflater_.join();
        if (populater_.joinable()) populater_.join();
        png_destroy_read_struct(job_.png ? &job_.png : nullptr, job_.info ? &job_.info : nullptr, nullptr);
    }

    // False where the quick reader declines the file before its image data.
    bool open(PinnedInput &input, uint64_t memoryBudget)
    {
        std::FILE *file = input.stream();
        // The signature, then IHDR first: a file that has another chunk
        // before it is left to libpng's reading, which refuses it.
        png_byte start[16] = {};
        const size_t got = std::fread(start, 1, sizeof start, file);
        std::rewind(file);
        if (got != sizeof start || png_sig_cmp(start, 0, 8) != 0 || std::memcmp(start + 12, "IHDR", 4) != 0)
            return false;
        job_.input = file;
        job_.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job_, pngError, pngWarning);
        if (job_.png) job_.info = png_create_info_struct(job_.png);
        if (!job_.info || !readQuickHeader(job_, layout_)) return false;
        const long from = std::ftell(file);
        const size_t stride = layout_.rowBytes + 1, height = layout_.height;
        inflatedSize_ = stride * height;
        rgbInPlace_ = layout_.colorType == PNG_COLOR_TYPE_RGB && layout_.depth == 8;
        toRgb_ = rowToRgbFor(layout_.colorType, layout_.depth);
        // The picture and, but for 8-bit RGB, the inflated rows.
        const uint64_t picture = 3 * (uint64_t)layout_.width * height;
        // ISA-L takes the image data a piece at a time; libdeflate all of
        // it at once, which the file bounds.
#if defined(CINHOST_HAVE_ISAL)
        const uint64_t read = kInputPiece;
#else
        const uint64_t read = input.size();
#endif
        if (from < 0 || !(rgbInPlace_ || toRgb_) ||
            !memoryFits(picture + (rgbInPlace_ ? height : inflatedSize_) + 1 + read, memoryBudget))
            return false;
        imageDataStart_ = from;
        fileSize_ = input.size();
        image_.width = layout_.width;
        image_.height = layout_.height;
        // One byte more than the rows, which a stream with more than the
        // picture's bytes reaches.
        if (rgbInPlace_) {
            image_.rgb.allocate(picture, height + 1);
            inflated_ = image_.rgb.data();
        } else {
            image_.rgb.allocate(picture);
            buffer_.allocate(inflatedSize_ + 1);
            inflated_ = buffer_.data();
        }
        zeros_.assign(layout_.rowBytes, 0);
#if defined(CINHOST_HAVE_ISAL)
        piece_.resize(kInputPiece);
#endif
        return true;
    }

    // The threads that read and undo it, then the one that brings in the
    // picture's pages: mapping memory (a thread's stack, its first heap, a
    // large buffer) waits for the bringing in of pages, which on some
    // machines takes milliseconds a large page. With ISA-L the two allocate
    // nothing once started.
    void start()
    {
        inflater_ = std::thread([this] {
            bool whole = false;
            try {
                whole = inflate();
            } catch (...) {
            }
            std::lock_guard<std::mutex> lock(mutex_);
            inflateEnded_ = true;
            inflateWhole_ = whole;
            inflatedMore_.notify_all();
        });
        worker_ = std::thread([this] {
            bool whole = false;
            try {
                whole = undoRows();
            } catch (...) {
            }
            // The last row goes out only now, once nothing can be wrong.
            std::lock_guard<std::mutex> lock(mutex_);
            if (whole)
                rowsDone_ = layout_.height;
            else
                failed_ = true;
            rowsMore_.notify_all();
        });
        // The first touch of fresh memory costs as much as inflating into
        // it: a third thread brings the pages in, from the far end back, as
        // the inflater and the unfiltering thread come up from the start.
        populater_ = std::thread([this] {
            constexpr size_t kPiece = size_t(2) << 20;
            const struct {
                uint8_t *block;
                size_t size;
            } blocks[] = {{inflated_, inflatedSize_ + 1},
                          {rgbInPlace_ ? nullptr : image_.rgb.data(), rgbInPlace_ ? 0 : image_.rgb.size()}};
            for (const auto &[block, size] : blocks)
                for (size_t end = size; end > 0 && !stop_.load();) {
                    const size_t from = end > kPiece ? (end - 1) / kPiece * kPiece : 0;
                    populateImageMemory(block, from, end);
                    end = from;
                }
        });
    }

    // Waits until rows [0, rows) are in the picture; false once the
    // reading has stopped on a fault.
    bool waitForRows(size_t rows)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        rowsMore_.wait(lock, [&] { return failed_ || rowsDone_ >= rows; });
        return !failed_;
    }

    // Waits for the end; the picture, or nothing where the reading stopped.
    std::optional<Image> finish()
    {
        worker_.join();
        inflater_.join();
        populater_.join();
        if (failed_) return std::nullopt;
        return std::move(image_);
    }

    Image &image() { return image_; }

private:
    // The rows that may be undone with the inflater this far: those it is
    // 32 KiB past, the farthest it looks back, as undoing them overwrites
    // them.
    size_t rowsBehind(size_t inflated) const
    {
        constexpr size_t kLookBack = 32768;
        return inflated < kLookBack ? 0 : std::min<size_t>((inflated - kLookBack) / (layout_.rowBytes + 1), layout_.height);
    }

    // The unfiltering thread: rows undone as the inflater gets past them,
    // all of them once it has ended with the stream whole.
    bool undoRows()
    {
        size_t undone = 0;
        for (;;) {
            bool ended = false;
            size_t ready = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                inflatedMore_.wait(lock, [&] { return stop_ || inflateEnded_ || rowsBehind(inflatedBytes_) > undone; });
                if (stop_ || (inflateEnded_ && !inflateWhole_)) return false;
                ended = inflateEnded_;
                ready = ended ? layout_.height : rowsBehind(inflatedBytes_);
            }
            // Told every 64 rows, so that the use goes on beside.
            for (size_t y = undone; y < ready; ++y) {
                if (!undoRow(y)) return false;
                if ((y + 1) % 64 == 0 || y + 1 == ready) rowsSoFar(y + 1);
            }
            undone = ready;
            if (ended) return true;
        }
    }

    // All but the last row undone: the row below is undone against it, and
    // the use may change a row once it has it (a curve maps it in place).
    // The picture's last row goes out once all is checked.
    void rowsSoFar(size_t rows)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rowsDone_ = std::min<size_t>(rows, layout_.height) - 1;
        rowsMore_.notify_all();
    }

    bool undoRow(size_t y)
    {
        const size_t rowBytes = layout_.rowBytes, stride = rowBytes + 1;
        uint8_t *const block = inflated_;
        const uint8_t filter = block[y * stride];
        if (filter >= kPngFilterCount) return false;
        if (rgbInPlace_) {
            unfilterRow((PngFilter)filter, block + y * stride + 1, y ? block + (y - 1) * rowBytes : zeros_.data(),
                        block + y * rowBytes, rowBytes, layout_.pixelBytes);
            return true;
        }
        uint8_t *row = block + y * stride + 1;
        unfilterRow((PngFilter)filter, row, y ? row - stride : zeros_.data(), row, rowBytes, layout_.pixelBytes);
        return toRgb_(job_, row, image_.row(y), layout_.width);
    }

    void inflatedSoFar(size_t bytes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inflatedBytes_ = bytes;
        inflatedMore_.notify_all();
    }

    // The inflating thread: the image data read a piece at a time and
    // inflated a step at a time, each step told to the unfiltering thread;
    // true when the stream ended with the picture's last byte, its checksum
    // right and nothing after it, and the chunks after it are whole.
    bool inflate()
    {
        const size_t size = inflatedSize_;
        ChunkReader chunks(job_.input, fileSize_);
        if (!chunks.begin(imageDataStart_)) return false;
#if defined(CINHOST_HAVE_ISAL)
        constexpr size_t kStep = size_t(1) << 17;
        if (size > UINT32_MAX - 1) return false;
        std::vector<uint8_t> &piece = piece_;  // allocated with the picture
        size_t length = 0;
        int more = chunks.nextPiece(piece.data(), piece.size(), length);
        if (more != 1 || length < 2 || !soundZlibHeader(piece.data(), size)) return false;
        struct inflate_state state;
        isal_inflate_init(&state);
        state.crc_flag = ISAL_ZLIB_NO_HDR_VER;
        state.next_in = piece.data() + 2;
        state.avail_in = (uint32_t)(length - 2);
        size_t told = 0;
        while (state.block_state != ISAL_BLOCK_FINISH) {
            if (stop_.load()) return false;
            // With the input all taken, ISA-L may still hold bits of it to
            // give out: it is called again while it gives more.
            if (state.avail_in == 0 && more == 1) {
                more = chunks.nextPiece(piece.data(), piece.size(), length);
                if (more < 0) return false;
                state.next_in = piece.data();
                state.avail_in = more == 1 ? (uint32_t)length : 0;
            }
            const size_t produced = state.total_out;
            state.next_out = inflated_ + produced;
            state.avail_out = (uint32_t)std::min(kStep, size + 1 - produced);
            const int result = isal_inflate(&state);
#if defined(__x86_64__)
            if (__builtin_cpu_supports("avx")) clearUpperHalvesAfterInflate();
#endif
            if (result != ISAL_DECOMP_OK || state.total_out > size) return false;
            if (state.avail_in == 0 && more != 1 && state.total_out == produced && state.block_state != ISAL_BLOCK_FINISH)
                return false;
            // Told a step at a time, however short the chunks.
            if (state.total_out >= told + kStep) inflatedSoFar(told = state.total_out);
        }
        // Nothing after the stream, in its chunk or any other.
        if (state.total_out != size || state.avail_in != 0) return false;
        while (more == 1) {
            more = chunks.nextPiece(piece.data(), piece.size(), length);
            if (more == 1 && length > 0) return false;
        }
        return more == 0;
#else
        // libdeflate inflates whole buffers only: the image data read first.
        std::vector<uint8_t> stream;
        for (;;) {
            const size_t from = stream.size();
            stream.resize(from + kInputPiece);
            size_t length = 0;
            const int more = chunks.nextPiece(stream.data() + from, kInputPiece, length);
            stream.resize(from + (more == 1 ? length : 0));
            if (more < 0) return false;
            if (more == 0) break;
        }
        if (stream.size() < 6 || !soundZlibHeader(stream.data(), size)) return false;
        libdeflate_decompressor *decompressor = libdeflate_alloc_decompressor();
        if (!decompressor) return false;
        size_t used = 0, produced = 0;
        const libdeflate_result result = libdeflate_deflate_decompress_ex(
            decompressor, stream.data() + 2, stream.size() - 6, inflated_, size + 1, &used, &produced);
        libdeflate_free_decompressor(decompressor);
        return result == LIBDEFLATE_SUCCESS && used == stream.size() - 6 && produced == size &&
               libdeflate_adler32(1, inflated_, size) == bigEndian32(stream.data() + stream.size() - 4);
#endif
    }

    PngJob job_;
    PngLayout layout_;
    bool rgbInPlace_ = false;
    RowToRgb toRgb_ = nullptr;
    long imageDataStart_ = 0;
    uint64_t fileSize_ = 0;
    size_t inflatedSize_ = 0;
    Image image_;
    Pixels buffer_;
    uint8_t *inflated_ = nullptr;
    std::vector<uint8_t> zeros_;
    std::vector<uint8_t> piece_;  // the image data read at a time, with ISA-L

    std::thread populater_, inflater_, worker_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    // The inflater's bytes so far, and its end.
    std::condition_variable inflatedMore_;
    size_t inflatedBytes_ = 0;
    bool inflateEnded_ = false, inflateWhole_ = false;
    // The rows done (all but the last until all is done), and a fault.
    std::condition_variable rowsMore_;
    size_t rowsDone_ = 0;
    bool failed_ = false;
};

Failure readFailure(const PngJob &job, const std::string &path)
{
    if (job.cutShort) return Failure{path, "file is cut short", RC_FILE_READ};
    if (job.tooLarge)
        return inputTooLarge(path, png_get_image_width(job.png, job.info), png_get_image_height(job.png, job.info));
    if (job.badIndex)
        return Failure{path, "bad PNG file: a palette index lies past the palette's " +
                                 std::to_string(job.paletteEntries) + " entries",
                       RC_FILE_FORMAT};
    return Failure{path, std::string("bad PNG file: ") + job.message, RC_FILE_FORMAT};
}

} // namespace

std::optional<Image> readPngQuickly(PinnedInput &input, uint64_t memoryBudget)
{
    try {
        QuickReading reading;
        if (!reading.open(input, memoryBudget)) return std::nullopt;
        reading.start();
        return reading.finish();
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

Image readPng(PinnedInput &input, uint64_t memoryBudget)
{
    if (std::optional<Image> image = readPngQuickly(input, memoryBudget)) return std::move(*image);
    return readPngThroughLibpng(input, memoryBudget);
}

void readPngWhileUsed(PinnedInput &input, uint64_t memoryBudget, const PictureUse &use)
{
    {
        std::optional<QuickReading> reading;
        try {
            reading.emplace();
            if (!reading->open(input, memoryBudget)) reading.reset();
        } catch (const std::bad_alloc &) {
            reading.reset();
        }
        if (reading) {
            reading->start();
            bool stopped = false;
            const RowsReady ready = [&](size_t rows) {
                if (!stopped && !reading->waitForRows(rows)) stopped = true;
                return !stopped;
            };
            try {
                use(reading->image(), ready);
            } catch (const Failure &) {
                // A use that failed on rows that never came is redone
                // below; any other failure is the use's own.
                if (!stopped) throw;
            }
            if (!stopped && reading->finish()) return;
        }
    }
    Image image = readPngThroughLibpng(input, memoryBudget);
    use(image, [](size_t) { return true; });
}

Image readPngThroughLibpng(PinnedInput &input, uint64_t memoryBudget)
{
    const std::string &path = input.path();
    std::FILE *file = input.stream();
    // The signature, and the first chunk's length and type.
    png_byte start[16] = {};
    const size_t got = std::fread(start, 1, sizeof start, file);
    std::rewind(file);
    if (got < 8 || png_sig_cmp(start, 0, 8) != 0) throw Failure{path, "not a PNG file", RC_FILE_FORMAT};
    // IHDR comes first; libpng skips the chunks it is told to ignore without
    // asking where they stand.
    if (got == sizeof start && std::memcmp(start + 12, "IHDR", 4) != 0)
        throw Failure{path, "bad PNG file: missing IHDR", RC_FILE_FORMAT};

    PngJob job;
    job.input = file;
    job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, pngError, pngWarning);
    if (job.png) job.info = png_create_info_struct(job.png);
    Failure failure{path, "", RC_SUCCESS};
    Image image;
    png_uint_32 width = 0, height = 0;
    size_t rowBytes = 0;
    if (!job.info) {
        failure = Failure{path, "not enough memory to read the PNG file", RC_NO_MEMORY};
    } else if (!readPngHeader(job, width, height, rowBytes)) {
        failure = readFailure(job, path);
    } else if (rowBytes != (job.indexed ? 1 : 3) * (size_t)width) {
        failure = Failure{path, "bad PNG file: unexpected layout after conversion to RGB", RC_FILE_FORMAT};
    } else if (!memoryFits(3 * (uint64_t)width * height, memoryBudget)) {
        failure = memoryOverBudget(path, 3 * (uint64_t)width * height, memoryBudget);
    } else {
        try {
            image.width = width;
            image.height = height;
            image.rgb.allocate(3 * (size_t)width * height);
            if (!readPngRows(job, image) || (job.indexed && !lookUpPalette(job, image)))
                failure = readFailure(job, path);
        } catch (const std::bad_alloc &) {
            failure = Failure{path, "not enough memory for the image", RC_NO_MEMORY};
        }
    }
    png_destroy_read_struct(job.png ? &job.png : nullptr, job.info ? &job.info : nullptr, nullptr);
    if (failure.code != RC_SUCCESS) throw failure;
    return image;
}

} // namespace cinhost
