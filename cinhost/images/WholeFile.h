// Whether a PNG or PPM file that is already there is whole, judged cheaply
// from its header and its size (for PNG, its first 8 and last 12 bytes: the
// signature and the end chunk) without reading the pixels: what
// --skip-existing trusts. A file that another tool or a copy left cut short
// is told from one that cinhost wrote, which is never partial. (A Cineon
// file's sizes are info's HeaderFacts.)
#pragma once

#include <string>

namespace cinhost {

enum class Wholeness {
    Whole,
    Empty,      // no bytes at all (the caller tells: the checks below take a file with some)
    CutShort,   // shorter than its header declares, or a PNG without its end chunk
    Foreign,    // not a file of the format its name gives
    Unreadable, // cannot be opened or read
};

// The words for a verdict other than Whole ("empty", "cut short", ...).
const char *wholenessWords(Wholeness wholeness);

Wholeness pngWholeness(const std::string &path);
Wholeness ppmWholeness(const std::string &path);

} // namespace cinhost
