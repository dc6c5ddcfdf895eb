// The largest picture read from a PNG or PPM file.
#include "cinhost/images/ImageSize.h"

#include <cstdio>

#include "cinhost/platform/Limits.h"
#include "host/HostRecords.h"

namespace cinhost {

// Judges a picture's pixel count and memory need by arithmetic alone, and builds the matching
// failures, which are returned rather than thrown so that a caller can release its own resources
// first.
bool inputSizeFits(uint64_t width, uint64_t height)
{
    // Each side is bounded first, so the product cannot wrap: both are then at most 536870911,
    // below 2^29, and their product stays below 2^58. A zero side passes.
    return width <= kMaxInputPixels && height <= kMaxInputPixels && width * height <= kMaxInputPixels;
}

Failure inputTooLarge(const std::string &path, uint64_t width, uint64_t height)
{
    return Failure{path, "image too large: " + std::to_string(width) + " x " + std::to_string(height) +
                             " pixels (at most " + std::to_string(kMaxInputPixels) + " pixels are converted)",
                   RC_NO_MEMORY};
}

bool memoryFits(uint64_t needed, uint64_t budget)
{
    // A need exactly equal to the budget still fits.
    return budget == 0 || needed <= budget;
}

Failure memoryOverBudget(const std::string &path, uint64_t needed, uint64_t budget, const char *work)
{
    return Failure{path, "needs " + memoryText(needed) + " of memory to " + work + ", more than the " + memoryText(budget) +
                             " that is available here (within the process's memory limits)",
                   RC_NO_MEMORY};
}

} // namespace cinhost
