// The PNG reader's two ways, apart, for tests and fuzzing; readPng
// (ImageFiles.h) takes the first and, where it declines, the second.
#pragma once

#include <cstdint>
#include <optional>

#include "cinhost/files/InputFile.h"
#include "cinhost/images/Image.h"

namespace cinhost {

// The image data inflated here and its rows unfiltered by unfilterRow, on
// threads of their own, for the files it takes: any colour type and depth, not
// interlaced, every chunk after the image data whole, the zlib stream whole
// and checked, exactly the picture's bytes, each palette index within the
// palette. Anything else, and a file that does not fit the memory budget
// with the buffers it needs, it leaves alone: nothing, and never a Failure.
// libpng reads the chunks before the image data, as it does for
// readPngThroughLibpng.
std::optional<Image> readPngQuickly(PinnedInput &input, uint64_t memoryBudget = 0);

// Every PNG through libpng's own reading and transforms, as readPng says.
Image readPngThroughLibpng(PinnedInput &input, uint64_t memoryBudget = 0);

} // namespace cinhost
