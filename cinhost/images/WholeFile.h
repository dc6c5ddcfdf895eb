// Whether an image file that is already there is whole, judged cheaply from
// its header and its size (for PNG, its first 8 and last 12 bytes: the
// signature and the end chunk) without reading the pixels: what
// --skip-existing trusts. A file that another tool or a copy left cut short
// is told from one that cinhost wrote, which is never partial.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cinhost {

enum class Wholeness {
    Whole,
    Empty,
    CutShort,   // shorter than its header declares, or a PNG without its end chunk
    Foreign,    // not a file of the format its name gives
    Unreadable, // cannot be opened or read
};

// The words for a verdict other than Whole ("empty", "cut short", ...).
const char *wholenessWords(Wholeness wholeness);

Wholeness cineonWholeness(const std::string &path);
Wholeness pngWholeness(const std::string &path);
Wholeness ppmWholeness(const std::string &path);

// The bytes that a Cineon header declares its file to hold: the larger of
// its total file size field and the image data offset plus its pixels
// (three 10-bit samples to a 32-bit word), as far as the `size` bytes of
// the header at hand tell; 0 when they tell nothing.
uint64_t cineonDeclaredBytes(const uint8_t *header, size_t size);

} // namespace cinhost
