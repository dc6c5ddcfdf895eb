// PNG through libpng. libpng reports errors by longjmp, so every call into
// it sits in a small function of its own that sets the jump target and holds
// nothing that needs destroying; buffers are prepared by the callers. libpng
// writes the container but for the image data: that comes compressed from
// PngStream, and its IDAT chunks are written here. Reading, libpng reads the
// chunks up to the image data; the quick reader then takes the rest itself
// (the image data inflated in one piece, its rows unfiltered by PngFilter.h)
// where the file is plainly whole and sound, and otherwise libpng reads the
// file again from its start, with its own inflate, unfiltering and
// transforms, and has the last word on what is wrong with it.
#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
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

// The signature and the header; the image data follows as chunks of its own.
bool writePngHeader(PngJob &job, std::FILE *file, const Image &image)
{
    if (setjmp(png_jmpbuf(job.png))) return false;
    png_init_io(job.png, file);
    png_set_IHDR(job.png, job.info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(job.png, job.info);
    return true;
}

// A chunk whose data is ready, such as the closing IEND.
bool writePngChunk(PngJob &job, const char *name, const uint8_t *data, size_t size)
{
    if (setjmp(png_jmpbuf(job.png))) return false;
    png_write_chunk(job.png, reinterpret_cast<png_const_bytep>(name), data, size);
    return true;
}

// An IDAT chunk, written here rather than by libpng, which would check it
// with zlib's CRC-32, many times slower than libdeflate's on large chunks.
// The message on failure is libpng's own.
bool writeImageDataChunk(PngJob &job, std::FILE *file, const uint8_t *data, size_t size)
{
    const uint8_t name[4] = {'I', 'D', 'A', 'T'};
    const uint32_t crc = libdeflate_crc32(libdeflate_crc32(0, name, 4), data, size);
    uint8_t head[8], tail[4];
    for (int k = 0; k < 4; ++k) {
        head[k] = (uint8_t)(size >> (24 - 8 * k));
        head[4 + k] = name[k];
        tail[k] = (uint8_t)(crc >> (24 - 8 * k));
    }
    if (std::fwrite(head, 1, 8, file) == 8 && std::fwrite(data, 1, size, file) == size && std::fwrite(tail, 1, 4, file) == 4)
        return true;
    std::snprintf(job.message, sizeof job.message, "Write Error");
    return false;
}

// The rows go out filtered and compressed by PngStream, on the threads the
// options allow, in pieces that each become one or more IDAT chunks.
bool writePngData(PngJob &job, std::FILE *file, const Image &image, const PngWriteOptions &options)
{
    // Well below a chunk's limit of 2^31 - 1 bytes.
    constexpr size_t kChunkLimit = size_t(1) << 30;
    size_t rowsDone = 0;
    bool interrupted = false;
    const bool complete = deflatePicture(image, options, [&](const uint8_t *bytes, size_t size, size_t rows) {
        for (size_t at = 0; at < size; at += kChunkLimit)
            if (!writeImageDataChunk(job, file, bytes + at, std::min(kChunkLimit, size - at))) return false;
        while (rowsDone < rows)
            if (!rowCheckpoint(++rowsDone)) {
                interrupted = true;
                return false;
            }
        return true;
    });
    if (interrupted) std::snprintf(job.message, sizeof job.message, "interrupted");
    return complete && writePngChunk(job, "IEND", nullptr, 0);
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

// The chunks from the first IDAT chunk on, libpng having read its length
// and name: the IDAT chunks' data, one after the other, into data, then
// ancillary chunks, skipped, and IEND. False on anything else: a CRC error
// in any chunk, a critical chunk other than IEND after the image data, a
// name of other than letters, IEND with data, a chunk or the file cut
// short. Every length is held to the bytes the file has left before
// anything is allocated for it.
bool readImageData(std::FILE *file, uint64_t fileSize, std::vector<uint8_t> &data)
{
    const long at = std::ftell(file);
    if (at < 16 || (uint64_t)at > fileSize || std::fseek(file, at - 8, SEEK_SET) != 0) return false;
    uint64_t left = fileSize - (uint64_t)(at - 8);
    bool inImageData = true;
    std::vector<uint8_t> skipped;
    for (;;) {
        uint8_t head[8], tail[4];
        if (left < 12 || std::fread(head, 1, 8, file) != 8) return false;
        const uint32_t length = bigEndian32(head);
        const uint8_t *name = head + 4;
        if (length > PNG_UINT_31_MAX || length > left - 12) return false;
        left -= 12 + (uint64_t)length;
        if (!std::all_of(name, name + 4, isLetter)) return false;
        const bool imageData = std::memcmp(name, "IDAT", 4) == 0, end = std::memcmp(name, "IEND", 4) == 0;
        if ((imageData && !inImageData) || (!imageData && !end && (name[0] & 0x20) == 0)) return false;
        inImageData = imageData;
        uint32_t crc = libdeflate_crc32(0, name, 4);
        if (imageData) {
            const size_t from = data.size();
            data.resize(from + length);
            if (std::fread(data.data() + from, 1, length, file) != length) return false;
            crc = libdeflate_crc32(crc, data.data() + from, length);
        } else {
            skipped.resize(std::min<size_t>(length, 1 << 16));
            for (size_t done = 0; done < length;) {
                const size_t piece = std::min(skipped.size(), length - done);
                if (std::fread(skipped.data(), 1, piece, file) != piece) return false;
                crc = libdeflate_crc32(crc, skipped.data(), piece);
                done += piece;
            }
        }
        if (std::fread(tail, 1, 4, file) != 4 || bigEndian32(tail) != crc) return false;
        if (end) return length == 0;
    }
}

#if defined(CINHOST_HAVE_ISAL) && defined(__x86_64__)
// As for the writer: ISA-L returns with the upper halves of the AVX
// registers in use, which halves the speed of the SSE code after it.
__attribute__((target("avx"))) void clearUpperHalvesAfterInflate()
{
    _mm256_zeroupper();
}
#endif

// The zlib stream of the image data inflated into exactly size bytes at
// out: true when its header is sound, with no preset dictionary and a
// window no distance can reach past (32 KiB, or one the size of the data at
// least, as writers choose for small pictures: zlib refuses a distance past
// the window, the inflaters here only one past the start), its deflate data
// ends there and its checksum, which ends the data, matches.
bool inflateImageData(const std::vector<uint8_t> &data, uint8_t *out, size_t size)
{
    if (data.size() < 6 || (data[0] & 0x0f) != 8 || (data[0] >> 4) > 7 || (data[0] << 8 | data[1]) % 31 != 0 ||
        (data[1] & 0x20) != 0)
        return false;
    if ((data[0] >> 4) < 7 && size > (size_t(1) << ((data[0] >> 4) + 8))) return false;
    const uint8_t *deflated = data.data() + 2;
    const size_t deflatedSize = data.size() - 6;
    const uint32_t expected = bigEndian32(data.data() + data.size() - 4);
#if defined(CINHOST_HAVE_ISAL)
    struct inflate_state state;
    isal_inflate_init(&state);
    state.next_in = const_cast<uint8_t *>(deflated);
    state.avail_in = (uint32_t)deflatedSize;
    state.next_out = out;
    state.avail_out = (uint32_t)size;
    state.crc_flag = ISAL_ZLIB_NO_HDR;
    const bool whole = deflatedSize <= UINT32_MAX && size <= UINT32_MAX && isal_inflate_stateless(&state) == ISAL_DECOMP_OK &&
                       state.avail_out == 0 && state.avail_in == 0 && state.crc == expected;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx")) clearUpperHalvesAfterInflate();
#endif
    return whole;
#else
    libdeflate_decompressor *decompressor = libdeflate_alloc_decompressor();
    if (!decompressor) throw std::bad_alloc();
    size_t used = 0, produced = 0;
    const libdeflate_result result =
        libdeflate_deflate_decompress_ex(decompressor, deflated, deflatedSize, out, size, &used, &produced);
    libdeflate_free_decompressor(decompressor);
    return result == LIBDEFLATE_SUCCESS && used == deflatedSize && produced == size &&
           libdeflate_adler32(1, out, size) == expected;
#endif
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

// The rows undone and made RGB. 8-bit RGB is inflated straight into the
// picture's own memory, which has a byte to spare for each row's filter
// type: row y's filtered bytes begin y + 1 bytes after its place in the
// picture, and unfilterRow moves each row down to its place as it undoes
// it, none overwritten before it is read. Any other kind is inflated into a
// buffer of its own, undone there in place, and converted row by row.
// False on a filter type past Paeth and a palette index past the palette.
bool decodeImageData(const PngJob &job, const PngLayout &layout, const std::vector<uint8_t> &data, Image &image)
{
    const size_t rowBytes = layout.rowBytes, stride = rowBytes + 1, height = layout.height;
    const std::vector<uint8_t> zeros(rowBytes);
    image.width = layout.width;
    image.height = layout.height;
    if (layout.colorType == PNG_COLOR_TYPE_RGB && layout.depth == 8) {
        image.rgb.allocate(rowBytes * height, height);
        uint8_t *block = image.rgb.data();
        if (!inflateImageData(data, block, stride * height)) return false;
        for (size_t y = 0; y < height; ++y) {
            const uint8_t filter = block[y * stride];
            if (filter >= kPngFilterCount) return false;
            unfilterRow((PngFilter)filter, block + y * stride + 1, y ? block + (y - 1) * rowBytes : zeros.data(),
                        block + y * rowBytes, rowBytes, layout.pixelBytes);
        }
        return true;
    }
    const RowToRgb toRgb = rowToRgbFor(layout.colorType, layout.depth);
    if (!toRgb) return false;
    Pixels inflated;
    inflated.allocate(stride * height);
    uint8_t *block = inflated.data();
    if (!inflateImageData(data, block, stride * height)) return false;
    image.rgb.allocate(image.rowBytes() * height);
    for (size_t y = 0; y < height; ++y) {
        const uint8_t filter = block[y * stride];
        if (filter >= kPngFilterCount) return false;
        uint8_t *row = block + y * stride + 1;
        unfilterRow((PngFilter)filter, row, y ? row - stride : zeros.data(), row, rowBytes, layout.pixelBytes);
        if (!toRgb(job, row, image.row(y), layout.width)) return false;
    }
    return true;
}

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
    std::FILE *file = input.stream();
    png_byte signature[8] = {};
    const size_t got = std::fread(signature, 1, sizeof signature, file);
    std::rewind(file);
    if (got != sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0) return std::nullopt;
    PngJob job;
    job.input = file;
    job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, pngError, pngWarning);
    if (job.png) job.info = png_create_info_struct(job.png);
    std::optional<Image> image;
    PngLayout layout;
    try {
        // The picture, the image data as read (at most the file) and, but
        // for 8-bit RGB, the inflated rows.
        if (job.info && readQuickHeader(job, layout) &&
            memoryFits(3 * (uint64_t)layout.width * layout.height + input.size() +
                           (uint64_t)(layout.rowBytes + 1) * layout.height,
                       memoryBudget)) {
            std::vector<uint8_t> data;
            Image decoded;
            if (readImageData(file, input.size(), data) && decodeImageData(job, layout, data, decoded))
                image = std::move(decoded);
        }
    } catch (const std::bad_alloc &) {
        image.reset();
    }
    png_destroy_read_struct(job.png ? &job.png : nullptr, job.info ? &job.info : nullptr, nullptr);
    return image;
}

Image readPng(PinnedInput &input, uint64_t memoryBudget)
{
    if (std::optional<Image> image = readPngQuickly(input, memoryBudget)) return std::move(*image);
    return readPngThroughLibpng(input, memoryBudget);
}

Image readPngThroughLibpng(PinnedInput &input, uint64_t memoryBudget)
{
    const std::string &path = input.path();
    std::FILE *file = input.stream();
    png_byte signature[8] = {};
    const size_t got = std::fread(signature, 1, sizeof signature, file);
    std::rewind(file);
    if (got != sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0)
        throw Failure{path, "not a PNG file", RC_FILE_FORMAT};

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

void writePng(std::FILE *stream, const Image &image, const std::string &shownName, const PngWriteOptions &options)
{
    PngJob job;
    job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, pngError, pngWarning);
    if (job.png) job.info = png_create_info_struct(job.png);
    Failure failure{shownName, "", RC_SUCCESS};
    const Failure noMemory{shownName, "not enough memory to write the PNG file", RC_NO_MEMORY};
    if (!job.info) {
        failure = noMemory;
    } else {
        try {
            if (!writePngHeader(job, stream, image) || !writePngData(job, stream, image, options))
                failure = Failure{shownName, std::string("cannot write the PNG file: ") + job.message, RC_FILE_WRITE};
        } catch (const std::bad_alloc &) {
            failure = noMemory;
        } catch (const std::exception &error) {
            failure = Failure{shownName, std::string("cannot write the PNG file: ") + error.what(), RC_FILE_WRITE};
        }
    }
    png_destroy_write_struct(job.png ? &job.png : nullptr, job.info ? &job.info : nullptr);
    if (failure.code != RC_SUCCESS) throw failure;
}

} // namespace cinhost
