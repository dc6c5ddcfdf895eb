// One conversion of one file into another through the module, chosen by the
// two file extensions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cinhost/convert/Filter.h"
#include "cinhost/convert/LogCurve.h"
#include "cinhost/images/ImageFiles.h"

namespace cinhost {

enum class Kind { Cineon, Png, Ppm, Unknown };

// The kind of image file a name stands for, by its extension in any case.
Kind kindOf(const std::string &path);
// The extension of a kind (".cin", ".png", ".ppm"), or "" for Unknown.
const char *extensionOf(Kind kind);

// Why in cannot be converted to out, by their names alone, or an empty
// string when it can.
std::string conversionProblem(const std::string &in, const std::string &out);

// How the values of a conversion are treated on the way.
struct ConvertOptions {
    // When set, Cineon codes are printing-density log: converted to sRGB on
    // loading and from sRGB on saving. Unset, the module's 8-bit values pass
    // through as they are.
    std::optional<LogCurve> log;
    // How a PNG output is compressed, and on how many threads.
    PngWriteOptions png;
    // The memory one conversion may use for its pictures and the module's
    // buffers (0: no limit); a file that needs more is refused before it is
    // loaded.
    uint64_t memoryBudget = 0;
};

// The memory the PNG writer holds besides the picture: the finished slices
// that wait for the file, and each thread's coder and slice.
uint64_t pngWriterBytes(uint64_t pictureBytes, unsigned threads);

// The memory a conversion of in to out needs, by the figures that the
// conversion itself checks against its budget, from the input's header
// alone (without the module); 0 when the header does not tell.
uint64_t conversionMemory(const std::string &in, const std::string &out, const ConvertOptions &options);

// Converts in to out, writing out atomically; throws a Failure. The input is
// opened once, and refused unless it is a regular file; a conversion whose
// input changed while it was read fails and writes nothing.
void convertFile(Filter &filter, const std::string &in, const std::string &out, const ConvertOptions &options);

} // namespace cinhost
