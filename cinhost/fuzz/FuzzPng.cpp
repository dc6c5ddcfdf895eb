// libFuzzer target: the host's PNG path on any bytes. A file the reader
// accepts must read to the same pixels through libpng's own reading (the
// quick reader takes nothing libpng refuses), and is written as PNG by the
// host's writer and must read back to the same pixels; one it refuses gives
// a Failure naming the file, never a crash or an allocation for a picture
// beyond the size bound.
#include <cstring>

#include "cinhost/messages/Failure.h"
#include "cinhost/images/ImageFiles.h"
#include "cinhost/images/ImageSize.h"
#include "cinhost/images/PngRead.h"
#include "cinhost/fuzz/FuzzFile.h"

namespace {

// The pixels that a PNG's header declares (IHDR comes first), or 0. A few
// deflated bytes may fill a picture of the whole bound, 1.5 GiB; the reader
// is fuzzed on pictures of up to 16 Mi pixels, so that one such input does
// not outgrow the fuzzer's memory limit.
uint64_t declaredPixels(const uint8_t *data, size_t size)
{
    if (size < 24 || std::memcmp(data + 12, "IHDR", 4) != 0) return 0;
    auto u32 = [&](size_t at) {
        return (uint64_t)data[at] << 24 | (uint64_t)data[at + 1] << 16 | (uint64_t)data[at + 2] << 8 | data[at + 3];
    };
    return u32(16) * u32(20);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static cinhostfuzz::MemoryFile input, output;
    const uint64_t pixels = declaredPixels(data, size);
    if (pixels > (16u << 20) && cinhost::inputSizeFits(pixels, 1)) return 0;
    input.hold(data, size);
    cinhost::Image image;
    try {
        cinhost::PinnedInput pinned(input.path());
        image = cinhost::readPng(pinned);
    } catch (const cinhost::Failure &failure) {
        if (failure.file != input.path() || failure.words.empty()) cinhostfuzz::checkFailed("a failure without its file");
        return 0;
    }
    if (image.width == 0 || image.height == 0 || image.rgb.size() != image.rowBytes() * image.height)
        cinhostfuzz::checkFailed("the picture's size is not the declared one");
    try {
        cinhost::PinnedInput pinned(input.path());
        const cinhost::Image expected = cinhost::readPngThroughLibpng(pinned);
        if (expected.width != image.width || expected.height != image.height ||
            std::memcmp(expected.rgb.data(), image.rgb.data(), image.rgb.size()) != 0)
            cinhostfuzz::checkFailed("the PNG reads to other pixels through libpng");
    } catch (const cinhost::Failure &) {
        cinhostfuzz::checkFailed("libpng refuses a PNG the reader took");
    }
    // Small pictures go round through the writer; large ones only cost time.
    if (image.rgb.size() > (1u << 20)) return 0;
    std::FILE *stream = output.rewrite();
    try {
        cinhost::writePng(stream, image, output.path());
    } catch (const cinhost::Failure &) {
        cinhostfuzz::checkFailed("the writer refused a picture the reader gave");
    }
    if (std::fclose(stream) != 0) cinhostfuzz::checkFailed("the written file did not close");
    cinhostfuzz::checkReadsBack(output.path(), image);
    return 0;
}
