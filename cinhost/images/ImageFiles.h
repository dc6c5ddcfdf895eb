// The common image formats on the host's side of a conversion: binary PPM
// (P6) and PNG, read into and written from an 8-bit RGB Image. Failures are
// thrown as a Failure that names the file. A reader refuses, before it
// allocates the picture, one that needs more memory than the budget it is
// given (0: none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "cinhost/files/InputFile.h"
#include "cinhost/images/Image.h"
#include "cinhost/messages/Failure.h"

namespace cinhost {

Image readPpm(PinnedInput &input, uint64_t memoryBudget = 0);

// The header of a binary PPM (P6), read from the start of a stream up to its
// samples: Read, or NotPpm (no P6 magic), or Bad (a size or maximum value
// missing, malformed or out of range).
struct PpmHeader {
    enum State { Read, NotPpm, Bad } state = Bad;
    long long width = 0, height = 0, maxval = 0;
    // The bytes of the samples that the header declares.
    uint64_t sampleBytes() const;
};
PpmHeader readPpmHeader(std::FILE *file);

// Writes a PPM of the given size to a stream as its rows arrive, each
// straight to its place in the file, in whatever order they come; no whole
// picture is held. The header goes out at once.
class PpmRowWriter : public RowSink {
public:
    PpmRowWriter(std::FILE *stream, uint32_t width, uint32_t height, const std::string &shownName);
    bool putRow(size_t y, const uint8_t *rgb) noexcept override;
    Failure failure() const override;

private:
    std::FILE *stream_;
    size_t rowBytes_;
    long headerBytes_ = 0;
    size_t next_ = 0;
    size_t rowsDone_ = 0;
    std::string shownName_;
};

// How hard the PNG writer compresses. Every choice gives the same pixels.
enum class PngCompression { Fast, Default, Small };

// "fast", "default", "small"; and back, or nothing for another word.
const char *pngCompressionName(PngCompression compression);
std::optional<PngCompression> pngCompressionNamed(const std::string &name);

struct PngWriteOptions {
    PngCompression compression = PngCompression::Default;
    // Threads that may compress the picture's slices at once (1: the
    // calling thread alone).
    unsigned threads = 1;
    // Filtered bytes per slice, rounded to whole rows; 0: the writer's own
    // size. Small slices are for tests.
    size_t sliceBytes = 0;
};

// Any PNG (grey, palette, 16-bit, with alpha, interlaced) comes out as 8-bit
// RGB through libpng's own transforms; an alpha channel is dropped. A
// palette index past the palette is refused.
Image readPng(PinnedInput &input, uint64_t memoryBudget = 0);
using PictureUse = std::function<void(Image &, const RowsReady &)>;

// Reads a PNG as readPng does, and uses it: where it can, while the rows
// are still being read, on a thread of its own, so that the use of the
// first rows (a save) goes on beside the reading of the rest; the use may
// change the rows that are ready. Where the
// reading stops on a fault, or cannot go on beside the use, the file is read
// whole (readPng's failures) and used again with every row ready; a use
// must therefore be able to start over, leaving nothing behind when it
// fails. The use's own failures pass through.
void readPngWhileUsed(PinnedInput &input, uint64_t memoryBudget, const PictureUse &use);
// An 8-bit RGB PNG, not interlaced.
void writePng(std::FILE *stream, const Image &image, const std::string &shownName,
              const PngWriteOptions &options = {});

} // namespace cinhost
