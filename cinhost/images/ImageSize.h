// The largest picture that cinhost reads from a PNG or PPM file, the check
// of a header's declared size against it before anything is allocated, and
// the memory budget of a conversion.
#pragma once

#include <cstdint>
#include <string>

#include "cinhost/messages/Failure.h"

namespace cinhost {

// The largest picture read from a PNG or PPM file: as many pixels as the
// filter reads back from a Cineon file (4 bytes each, at most 2147483647
// bytes of pixel data), which is 1.5 GiB as 8-bit RGB in memory.
constexpr uint64_t kMaxInputPixels = 2147483647u / 4;

// Whether a picture that a header declares fits kMaxInputPixels, checked
// before anything is allocated for it, and the failure when it does not.
bool inputSizeFits(uint64_t width, uint64_t height);
Failure inputTooLarge(const std::string &path, uint64_t width, uint64_t height);

// Whether the memory a conversion needs fits its budget (0: no budget), and
// the failure when it does not, naming the file.
bool memoryFits(uint64_t needed, uint64_t budget);
// `work` names what needs it ("convert", "check").
Failure memoryOverBudget(const std::string &path, uint64_t needed, uint64_t budget, const char *work = "convert");

} // namespace cinhost
