// libFuzzer target: the host's PNG writer on any picture. The first bytes
// choose the compression, the threads, the slice size and the width; the
// rest are the pixels. The file must read back through libpng to the same
// pixels, and be the same bytes on one thread as on several.
#include <cstring>
#include <vector>

#include "cinhost/fuzz/FuzzFile.h"
#include "cinhost/images/ImageFiles.h"
#include "cinhost/messages/Failure.h"

namespace {

constexpr size_t kSettingsBytes = 5;

std::vector<uint8_t> fileBytes(const std::string &path)
{
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) cinhostfuzz::checkFailed("the written file cannot be opened");
    std::vector<uint8_t> bytes;
    for (int c; (c = std::fgetc(file)) != EOF;) bytes.push_back((uint8_t)c);
    std::fclose(file);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static cinhostfuzz::MemoryFile output;
    if (size <= kSettingsBytes) return 0;
    cinhost::PngWriteOptions options;
    options.compression = (cinhost::PngCompression)(data[0] % 3);
    options.threads = 1 + data[1] % 4;
    // 0 (the writer's own size) or a few rows a slice, down to one.
    options.sliceBytes = (size_t)data[2] | (size_t)(data[3] & 0x0F) << 8;
    cinhost::Image image;
    image.width = 1 + data[4] % 200u;
    image.height = (uint32_t)((size - kSettingsBytes) / image.rowBytes());
    if (image.height == 0) return 0;
    image.rgb.allocate(image.rowBytes() * image.height);
    std::memcpy(image.rgb.data(), data + kSettingsBytes, image.rgb.size());

    std::vector<uint8_t> files[2];
    for (int pass = 0; pass < 2; ++pass) {
        std::FILE *stream = output.rewrite();
        cinhost::PngWriteOptions these = options;
        if (pass == 1) these.threads = 1;
        try {
            cinhost::writePng(stream, image, output.path(), these);
        } catch (const cinhost::Failure &) {
            cinhostfuzz::checkFailed("the writer refused a picture");
        }
        if (std::fclose(stream) != 0) cinhostfuzz::checkFailed("the written file did not close");
        files[pass] = fileBytes(output.path());
    }
    if (files[0] != files[1]) cinhostfuzz::checkFailed("the file depends on the number of threads");
    cinhostfuzz::checkReadsBack(output.path(), image);
    return 0;
}
