// Reading PNG through libpng. libpng reports errors by longjmp, so every
// call into it sits in a small function of its own that sets the jump target
// and holds nothing that needs destroying; buffers are prepared by the
// callers. Writing is PngWrite.cpp's.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include <png.h>

#include "cinhost/messages/Failure.h"
#include "cinhost/images/ImageFiles.h"
#include "cinhost/images/ImageSize.h"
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

Image readPng(PinnedInput &input, uint64_t memoryBudget)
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
