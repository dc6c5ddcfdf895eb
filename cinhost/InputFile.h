// The host's input files: checked and opened with the reasons for failure in
// plain words, for the image readers and the module's queries alike.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "cinhost/Failure.h"

namespace cinhost {

// Fails with a plain reason when path is missing or a folder.
void checkInputFile(const std::string &path);
// Opens an input file for reading in binary; fails with a plain reason.
std::FILE *openInputFile(const std::string &path);
// The largest picture read from a PNG or PPM file: as many pixels as the
// filter reads back from a Cineon file (4 bytes each, at most 2147483647
// bytes of pixel data), which is 1.5 GiB as 8-bit RGB in memory.
constexpr uint64_t kMaxInputPixels = 2147483647u / 4;

// Whether a picture that a header declares fits kMaxInputPixels, checked
// before anything is allocated for it, and the failure when it does not.
bool inputSizeFits(uint64_t width, uint64_t height);
Failure inputTooLarge(const std::string &path, uint64_t width, uint64_t height);

// The words for an errno value from opening a file.
std::string openErrorWords(int error);

} // namespace cinhost
