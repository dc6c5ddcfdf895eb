// Binary PPM (P6): a short text header, then the samples. 8-bit samples are
// mapped or read in one block and written row by row as they arrive; other
// ranges (a maxval other than 255, up to 16-bit samples) are scaled to 8 bits.
#include <climits>
#include <new>
#include <vector>

#include "cinhost/messages/Failure.h"
#include "cinhost/images/ImageFiles.h"
#include "cinhost/images/ImageSize.h"
#include "cinhost/platform/Interrupt.h"
#include "host/HostRecords.h"

namespace cinhost {
namespace {

// One header number, after whitespace and '#' comments; -1 if there is none.
long long readHeaderNumber(std::FILE *file)
{
    int c = std::fgetc(file);
    for (;;) {
        while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') c = std::fgetc(file);
        if (c != '#') break;
        while (c != '\n' && c != '\r' && c != EOF) c = std::fgetc(file);
    }
    if (c < '0' || c > '9') return -1;
    long long value = 0;
    while (c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
        if (value > 0xFFFFFFFFll) return -1;
        c = std::fgetc(file);
    }
    // Exactly one whitespace byte ends the number (and, after maxval, the header).
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return -1;
    return value;
}

} // namespace

uint64_t PpmHeader::sampleBytes() const
{
    return 3 * (uint64_t)width * (uint64_t)height * (maxval > 255 ? 2 : 1);
}

PpmHeader readPpmHeader(std::FILE *file)
{
    PpmHeader header;
    char magic[2] = {};
    if (std::fread(magic, 1, 2, file) != 2 || magic[0] != 'P' || magic[1] != '6') {
        header.state = PpmHeader::NotPpm;
        return header;
    }
    header.width = readHeaderNumber(file);
    header.height = readHeaderNumber(file);
    header.maxval = readHeaderNumber(file);
    if (header.width >= 1 && header.height >= 1 && header.maxval >= 1 && header.maxval <= 65535)
        header.state = PpmHeader::Read;
    return header;
}

Image readPpm(PinnedInput &input, uint64_t memoryBudget)
{
    const std::string &path = input.path();
    std::FILE *file = input.stream();
    const PpmHeader header = readPpmHeader(file);
    if (header.state == PpmHeader::NotPpm) throw Failure{path, "not a binary PPM (P6) file", RC_FILE_FORMAT};
    if (header.state == PpmHeader::Bad) throw Failure{path, "bad PPM header", RC_FILE_FORMAT};
    const long long width = header.width, height = header.height, maxval = header.maxval;
    if (!inputSizeFits((uint64_t)width, (uint64_t)height)) throw inputTooLarge(path, (uint64_t)width, (uint64_t)height);
    const size_t bytesPerSample = maxval > 255 ? 2 : 1;
    const size_t samples = 3 * (size_t)width * (size_t)height;
    // A header may declare more than the file holds: nothing is allocated
    // for samples that are not there.
    const long start = std::ftell(file);
    if (start > 0 && input.size() >= (uint64_t)start && input.size() - (uint64_t)start < header.sampleBytes())
        throw Failure{path, "file is cut short", RC_FILE_READ};
    // The picture, and for other ranges their samples as read.
    const uint64_t needed = maxval == 255 ? samples : samples + samples * bytesPerSample;
    if (!memoryFits(needed, memoryBudget)) throw memoryOverBudget(path, needed, memoryBudget);

    Image image;
    image.width = (uint32_t)width;
    image.height = (uint32_t)height;
    try {
        if (maxval == 255) {
            // 8-bit samples are used where they lie in the file, mapped, or
            // else read in one block.
            size_t viewSize = 0;
            const void *view = start > 0 ? mapWholeFile(file, viewSize) : nullptr;
            if (view) {
                image.rgb.adoptView(view, viewSize, (size_t)start, samples);
                if (viewSize - (size_t)start < samples) throw Failure{path, "file is cut short", RC_FILE_READ};
                return image;
            }
            image.rgb.allocate(samples);
            if (std::fread(image.rgb.data(), 1, samples, file) != samples)
                throw Failure{path, "file is cut short", RC_FILE_READ};
            return image;
        }
        image.rgb.allocate(samples);
        // Other ranges are scaled to 0..255, rounding to nearest.
        std::vector<uint8_t> raw(samples * bytesPerSample);
        if (std::fread(raw.data(), 1, raw.size(), file) != raw.size())
            throw Failure{path, "file is cut short", RC_FILE_READ};
        const uint32_t range = (uint32_t)maxval;
        for (size_t i = 0; i < samples; ++i) {
            uint32_t value = bytesPerSample == 2 ? ((uint32_t)raw[2 * i] << 8) | raw[2 * i + 1] : raw[i];
            if (value > range) throw Failure{path, "bad PPM file: a sample exceeds the maximum value", RC_FILE_FORMAT};
            image.rgb.data()[i] = (uint8_t)((value * 255 + range / 2) / range);
        }
    } catch (const std::bad_alloc &) {
        throw Failure{path, "not enough memory for the image", RC_NO_MEMORY};
    }
    return image;
}

PpmRowWriter::PpmRowWriter(std::FILE *stream, uint32_t width, uint32_t height, const std::string &shownName)
    : stream_(stream), rowBytes_(3 * (size_t)width), shownName_(shownName)
{
    char header[64];
    const int length = std::snprintf(header, sizeof header, "P6\n%u %u\n255\n", width, height);
    if (std::fwrite(header, 1, (size_t)length, stream_) != (size_t)length) throw failure();
    headerBytes_ = length;
    if ((uint64_t)rowBytes_ * height > (uint64_t)(LONG_MAX - headerBytes_))
        throw Failure{shownName_, "image too large for a PPM file here", RC_FILE_WRITE};
}

bool PpmRowWriter::putRow(size_t y, const uint8_t *rgb) noexcept
{
    // Rows in file order need no seek; a bottom-up file's rows each take one.
    if (y != next_ && std::fseek(stream_, headerBytes_ + (long)(y * rowBytes_), SEEK_SET) != 0) return false;
    if (std::fwrite(rgb, 1, rowBytes_, stream_) != rowBytes_) return false;
    next_ = y + 1;
    return rowCheckpoint(++rowsDone_);
}

Failure PpmRowWriter::failure() const
{
    return Failure{shownName_, "cannot write the file (is the disk full?)", RC_FILE_WRITE};
}

} // namespace cinhost
