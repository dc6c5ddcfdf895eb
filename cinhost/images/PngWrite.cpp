// Writing a PNG, the same code on every platform: the signature, the header
// (IHDR), the image data from PngStream in IDAT chunks and the closing IEND,
// each chunk with its CRC-32 (libdeflate's where the build has it, many
// times zlib's speed on large chunks; zlib's on Windows).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

#if defined(CINHOST_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif
#include <zlib.h>

#include "cinhost/images/ImageFiles.h"
#include "cinhost/images/PngStream.h"
#include "cinhost/messages/Failure.h"
#include "cinhost/platform/Interrupt.h"
#include "host/HostRecords.h"

namespace cinhost {
namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Well below a chunk's limit of 2^31 - 1 bytes.
constexpr size_t kChunkLimit = size_t(1) << 30;

// The CRC-32 continued over more bytes (none: as it was; libdeflate's would
// start afresh on a null pointer).
uint32_t crc32Of(uint32_t crc, const uint8_t *bytes, size_t size)
{
    if (size == 0) return crc;
#if defined(CINHOST_HAVE_LIBDEFLATE)
    return libdeflate_crc32(crc, bytes, size);
#else
    return (uint32_t)crc32_z(crc, bytes, size);
#endif
}

void putBigEndian(uint8_t *to, uint32_t value)
{
    for (int k = 0; k < 4; ++k) to[k] = (uint8_t)(value >> (24 - 8 * k));
}

// One chunk: its length, name, data and CRC. False, with errno set, when
// the stream refuses it.
bool writeChunk(std::FILE *file, const char *name, const uint8_t *data, size_t size)
{
    uint8_t head[8], tail[4];
    putBigEndian(head, (uint32_t)size);
    std::memcpy(head + 4, name, 4);
    putBigEndian(tail, crc32Of(crc32Of(0, head + 4, 4), data, size));
    return std::fwrite(head, 1, 8, file) == 8 && (size == 0 || std::fwrite(data, 1, size, file) == size) &&
           std::fwrite(tail, 1, 4, file) == 4;
}

// What a failed write tells: the stream's error, or a plain word for a
// stream that set none.
std::string writeError()
{
    return errno ? std::strerror(errno) : "an output error";
}

} // namespace

void writePng(std::FILE *stream, const Image &image, const std::string &shownName, const PngWriteOptions &options)
{
    auto failed = [&](const std::string &words) {
        return Failure{shownName, "cannot write the PNG file: " + words, RC_FILE_WRITE};
    };
    // 8-bit RGB, deflate, the five adaptive filters, not interlaced.
    uint8_t header[13] = {};
    putBigEndian(header, image.width);
    putBigEndian(header + 4, image.height);
    header[8] = 8;
    header[9] = 2;
    errno = 0;
    if (std::fwrite(kSignature, 1, sizeof kSignature, stream) != sizeof kSignature ||
        !writeChunk(stream, "IHDR", header, sizeof header))
        throw failed(writeError());
    // The rows go out filtered and compressed by PngStream, on the threads
    // the options allow, in pieces that each become one or more IDAT chunks.
    size_t rowsDone = 0;
    bool interrupted = false, refused = false;
    bool complete = false;
    try {
        complete = deflatePicture(image, options, [&](const uint8_t *bytes, size_t size, size_t rows) {
            for (size_t at = 0; at < size; at += kChunkLimit)
                if (!writeChunk(stream, "IDAT", bytes + at, std::min(kChunkLimit, size - at))) {
                    refused = true;
                    return false;
                }
            while (rowsDone < rows)
                if (!rowCheckpoint(++rowsDone)) {
                    interrupted = true;
                    return false;
                }
            return true;
        });
    } catch (const std::bad_alloc &) {
        throw Failure{shownName, "not enough memory to write the PNG file", RC_NO_MEMORY};
    } catch (const std::exception &error) {
        throw failed(error.what());
    }
    if (interrupted) throw failed("interrupted");
    if (refused || !complete) throw failed(writeError());
    if (!writeChunk(stream, "IEND", nullptr, 0)) throw failed(writeError());
}

} // namespace cinhost
