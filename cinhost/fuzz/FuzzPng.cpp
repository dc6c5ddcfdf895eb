// libFuzzer target: the host's PNG path on any bytes. A file the reader
// accepts is written as PNG by the host's writer and must read back to the
// same pixels; one it refuses gives a Failure naming the file, never a crash
// or an allocation for a picture beyond the size bound.
#include <cstring>

#include "cinhost/Failure.h"
#include "cinhost/ImageFiles.h"
#include "cinhost/fuzz/FuzzFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static cinhostfuzz::MemoryFile input, output;
    input.hold(data, size);
    cinhost::Image image;
    try {
        image = cinhost::readPng(input.path());
    } catch (const cinhost::Failure &failure) {
        if (failure.file != input.path() || failure.words.empty()) cinhostfuzz::checkFailed("a failure without its file");
        return 0;
    }
    if (image.width == 0 || image.height == 0 || image.rgb.size() != image.rowBytes() * image.height)
        cinhostfuzz::checkFailed("the picture's size is not the declared one");
    // Small pictures go round through the writer; large ones only cost time.
    if (image.rgb.size() > (1u << 20)) return 0;
    std::FILE *stream = output.rewrite();
    try {
        cinhost::writePng(stream, image, output.path());
    } catch (const cinhost::Failure &) {
        cinhostfuzz::checkFailed("the writer refused a picture the reader gave");
    }
    if (std::fclose(stream) != 0) cinhostfuzz::checkFailed("the written file did not close");
    const cinhost::Image back = cinhost::readPng(output.path());
    if (back.width != image.width || back.height != image.height ||
        std::memcmp(back.rgb.data(), image.rgb.data(), image.rgb.size()) != 0)
        cinhostfuzz::checkFailed("the written PNG does not read back to the same pixels");
    return 0;
}
