// libFuzzer target: the host's PPM reader on any bytes. A file it accepts
// gives a picture of the declared size whose every byte can be read; one it
// refuses gives a Failure naming the file, never a crash or a large
// allocation for samples that are not there.
#include "cinhost/messages/Failure.h"
#include "cinhost/images/ImageFiles.h"
#include "cinhost/fuzz/FuzzFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static cinhostfuzz::MemoryFile file;
    file.hold(data, size);
    try {
        cinhost::PinnedInput input(file.path());
        const cinhost::Image image = cinhost::readPpm(input);
        if (image.rgb.size() != image.rowBytes() * image.height || image.width == 0 || image.height == 0)
            cinhostfuzz::checkFailed("the picture's size is not the declared one");
        // Each pixel comes from the file's samples, so there are at least as many.
        if ((uint64_t)image.rgb.size() > size) cinhostfuzz::checkFailed("more pixels than the file has bytes");
        unsigned sum = 0;
        for (size_t i = 0; i < image.rgb.size(); ++i) sum += image.rgb.data()[i];
        volatile unsigned keep = sum;
        (void)keep;
    } catch (const cinhost::Failure &failure) {
        if (failure.file != file.path() || failure.words.empty()) cinhostfuzz::checkFailed("a failure without its file");
    }
    return 0;
}
