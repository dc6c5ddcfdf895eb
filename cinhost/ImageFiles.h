// The common image formats on the host's side of a conversion: binary PPM
// (P6) and PNG, read into and written from an 8-bit RGB Image. Failures are
// thrown as a Failure that names the file.
#pragma once

#include <cstdio>
#include <string>

#include "Image.h"

namespace cinhost {

Image readPpm(const std::string &path);
void writePpm(std::FILE *stream, const Image &image, const std::string &shownName);

// Any PNG (grey, palette, 16-bit, with alpha, interlaced) comes out as 8-bit
// RGB through libpng's own transforms; an alpha channel is dropped.
Image readPng(const std::string &path);
void writePng(std::FILE *stream, const Image &image, const std::string &shownName);

} // namespace cinhost
