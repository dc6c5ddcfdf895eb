// Builds Cineon files for tests from known 10-bit samples, in any of the
// three interleaves, with any header field overridden.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cinbuild {

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    // samples[channel][row * width + pixel], 10-bit values
    std::vector<uint16_t> samples[3];
};

// A deterministic test image with distinct samples in every channel.
Image pattern(uint32_t width, uint32_t height, uint32_t seed = 1);

struct Header {
    uint32_t width = 0, height = 0;
    uint8_t orientation = 0;
    uint8_t interleave = 0;
    uint8_t bitsPerSample = 10;
    uint32_t imageDataOffset = 2048;
};

void putU32(std::vector<uint8_t> &file, size_t offset, uint32_t value);

// The 2048-byte header alone (or longer if imageDataOffset says so).
std::vector<uint8_t> header(const Header &h);

// Pixel data of the image in the given interleave: samples packed three to a
// word in stream order, each word's fill bits set to fillBits.
std::vector<uint8_t> pixelData(const Image &image, uint8_t interleave, uint8_t fillBits = 0);

// A whole file: header, padding up to the image data offset, pixel data.
std::vector<uint8_t> file(const Image &image, Header h);

// The rows a load must deliver: top 8 bits of channels 1, 2, 3 per pixel.
std::vector<std::vector<uint8_t>> expectedRows(const Image &image);

} // namespace cinbuild
