// The common image formats on the host's side of a conversion: binary PPM
// (P6) and PNG, read into and written from an 8-bit RGB Image. Failures are
// thrown as a Failure that names the file. A reader refuses, before it
// allocates the picture, one that needs more memory than the budget it is
// given (0: none).
#pragma once

#include <cstdio>
#include <string>

#include "cinhost/files/InputFile.h"
#include "cinhost/images/Image.h"
#include "cinhost/messages/Failure.h"

namespace cinhost {

Image readPpm(PinnedInput &input, uint64_t memoryBudget = 0);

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

// Any PNG (grey, palette, 16-bit, with alpha, interlaced) comes out as 8-bit
// RGB through libpng's own transforms; an alpha channel is dropped. A
// palette index past the palette is refused.
Image readPng(PinnedInput &input, uint64_t memoryBudget = 0);
void writePng(std::FILE *stream, const Image &image, const std::string &shownName);

} // namespace cinhost
