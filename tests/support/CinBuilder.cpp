// The tests' Cineon file builder: test images, headers, packed pixel data in each interleave.
#include "tests/support/CinBuilder.h"

namespace cinbuild {

// Makes deterministic test images and serialises them as Cineon files in memory. A whole file is
// built by copying the image's size into the header settings, laying out the header bytes, then
// appending the packed pixel words, with the 32-bit fields and pixel words both written
// big-endian. The expected rows are worked out straight from the samples, not from the packed
// bytes, so a test can compare a reader's output with them.
Image pattern(uint32_t width, uint32_t height, uint32_t seed)
{
    Image image;
    image.width = width;
    image.height = height;
    uint32_t state = seed * 2654435761u + 12345u;
    for (auto &channel : image.samples) {
        channel.resize((size_t)width * height);
        for (auto &sample : channel) {
            state = state * 1103515245u + 12345u;
            // The result comes from bits 16 to 25 because the low bits of a generator modulo a
            // power of two repeat after short periods.
            sample = (uint16_t)((state >> 16) & 1023u);
        }
    }
    return image;
}

void putU32(std::vector<uint8_t> &file, size_t offset, uint32_t value)
{
    file[offset] = (uint8_t)(value >> 24);
    file[offset + 1] = (uint8_t)(value >> 16);
    file[offset + 2] = (uint8_t)(value >> 8);
    file[offset + 3] = (uint8_t)value;
}

std::vector<uint8_t> header(const Header &h)
{
    // The floor of 2048 bytes keeps the fixed offsets below in range even when a test asks for a
    // smaller image data offset. That smaller value still goes into the field at byte 4.
    std::vector<uint8_t> out(h.imageDataOffset > 2048 ? h.imageDataOffset : 2048, 0);
    const uint8_t magic[4] = {0x80, 0x2A, 0x5F, 0xD7};
    for (int i = 0; i < 4; ++i) out[(size_t)i] = magic[i];
    putU32(out, 4, h.imageDataOffset);
    putU32(out, 8, 1024);
    putU32(out, 12, 1024);
    out[24] = 'V';
    out[25] = '4';
    out[26] = '.';
    out[27] = '5';
    out[192] = h.orientation;
    out[193] = 3;
    for (int n = 0; n < 3; ++n) {
        size_t channel = 196 + 28 * (size_t)n;
        out[channel + 1] = (uint8_t)(n + 1);
        // Only the first channel takes the override, so a value other than 10 gives a header whose
        // channels disagree.
        out[channel + 2] = n == 0 ? h.bitsPerSample : 10;
        putU32(out, channel + 4, h.width);
        putU32(out, channel + 8, h.height);
    }
    out[680] = h.interleave;
    out[681] = 5;
    return out;
}

std::vector<uint8_t> pixelData(const Image &image, uint8_t interleave, uint8_t fillBits)
{
    const size_t w = image.width, h = image.height;
    std::vector<uint16_t> stream;
    stream.reserve(3 * w * h);
    // Interleave 0 stores samples pixel by pixel, 1 line by line and 2 channel by channel. Another
    // code leaves the stream empty, so the result has no pixel bytes.
    for (size_t row = 0; row < h && interleave != 2; ++row) {
        for (size_t px = 0; px < w && interleave == 0; ++px)
            for (int c = 0; c < 3; ++c) stream.push_back(image.samples[c][row * w + px]);
        for (int c = 0; c < 3 && interleave == 1; ++c)
            for (size_t px = 0; px < w; ++px) stream.push_back(image.samples[c][row * w + px]);
    }
    if (interleave == 2)
        for (int c = 0; c < 3; ++c) stream.insert(stream.end(), image.samples[c].begin(), image.samples[c].end());
    std::vector<uint8_t> out(stream.size() / 3 * 4);
    // Words are filled without regard to row ends: with width 4 and interleave 1, the second word
    // holds the last sample of channel 0 and the first two of channel 1. Samples 1023, 0, 1 with
    // fill bits 0 give 0xFFC00004.
    for (size_t word = 0; word < stream.size() / 3; ++word) {
        uint32_t value = ((uint32_t)stream[3 * word] << 22) | ((uint32_t)stream[3 * word + 1] << 12) |
                         ((uint32_t)stream[3 * word + 2] << 2) | (fillBits & 3u);
        putU32(out, 4 * word, value);
    }
    return out;
}

std::vector<uint8_t> file(const Image &image, Header h)
{
    // The image's size replaces whatever size the caller set; h is a copy, so the caller's header
    // stays as it was.
    h.width = image.width;
    h.height = image.height;
    std::vector<uint8_t> out = header(h);
    std::vector<uint8_t> pixels = pixelData(image, h.interleave);
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

std::vector<std::vector<uint8_t>> expectedRows(const Image &image)
{
    std::vector<std::vector<uint8_t>> rows(image.height);
    for (size_t row = 0; row < image.height; ++row)
        for (size_t px = 0; px < image.width; ++px)
            for (int c = 0; c < 3; ++c)
                rows[row].push_back((uint8_t)(image.samples[c][row * image.width + px] >> 2));
    return rows;
}

} // namespace cinbuild
