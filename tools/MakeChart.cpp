// make-chart: writes the project's Cineon test chart (colour bars, 10-bit
// ramps, grey steps and an orientation marker, an "F" in the top-left
// corner) as raw Cineon, stored for any orientation code and interleave so
// that a correct reader shows the same upright picture for each. --expect
// also writes that upright picture as an 8-bit PPM (the top 8 bits of every
// sample), worked out here without the filter. --log stores the chart as a
// film scan would: each value, taken as sRGB, as its printing-density log
// code (reference black 95, white 685, film gamma 0.6).
//
//   make-chart [--size WxH] [--orientation CODE] [--interleave CODE]
//              [--log] [--expect PICTURE.ppm] OUT.cin
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cinhost/convert/LogCurve.h"
#include "tests/support/CinBuilder.h"

namespace {

struct Options {
    uint32_t width = 768, height = 512;
    int orientation = 0, interleave = 0;
    bool log = false;
    std::string expect, out;
};

// The chart's samples as they should look, row 0 at the top.
cinbuild::Image uprightChart(uint32_t w, uint32_t h)
{
    cinbuild::Image image;
    image.width = w;
    image.height = h;
    for (auto &channel : image.samples) channel.assign((size_t)w * h, 0);
    auto put = [&](uint32_t x, uint32_t y, uint16_t r, uint16_t g, uint16_t b) {
        const size_t i = (size_t)y * w + x;
        image.samples[0][i] = r;
        image.samples[1][i] = g;
        image.samples[2][i] = b;
    };
    const uint32_t barsEnd = h * 3 / 8, rampsEnd = h * 7 / 8;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            if (y < barsEnd) {
                // White, yellow, cyan, green, magenta, red, blue, black.
                static const uint8_t bars[8] = {7, 6, 3, 2, 5, 4, 1, 0};
                const uint8_t bits = bars[(uint64_t)x * 8 / w];
                put(x, y, bits & 4 ? 1023 : 0, bits & 2 ? 1023 : 0, bits & 1 ? 1023 : 0);
            } else if (y < rampsEnd) {
                // Four ramps over the full 10-bit range: grey, red, green, blue.
                const uint16_t v = (uint16_t)(w > 1 ? (uint64_t)x * 1023 / (w - 1) : 0);
                const uint32_t band = (uint32_t)((uint64_t)(y - barsEnd) * 4 / (rampsEnd - barsEnd));
                put(x, y, band == 0 || band == 1 ? v : 0, band == 0 || band == 2 ? v : 0,
                    band == 0 || band == 3 ? v : 0);
            } else {
                // Eleven grey steps from black to white.
                const uint16_t v = (uint16_t)((uint64_t)x * 11 / w * 1023 / 10);
                put(x, y, v, v, v);
            }
        }
    }
    // The marker: a red "F" on a black box, readable only when the picture
    // is upright and not mirrored.
    const uint32_t u = w / 96 > 0 ? w / 96 : 1;
    for (uint32_t y = u; y < 9 * u && y < h; ++y)
        for (uint32_t x = u; x < 7 * u && x < w; ++x) {
            const bool stem = x >= 2 * u && x < 3 * u && y >= 2 * u && y < 8 * u;
            const bool top = x >= 2 * u && x < 6 * u && y >= 2 * u && y < 3 * u;
            const bool middle = x >= 2 * u && x < 5 * u && y >= 4 * u && y < 5 * u;
            put(x, y, stem || top || middle ? 1023 : 0, 0, 0);
        }
    return image;
}

// The host orientation that a file code stands for; see the reader's table.
void storedOrder(int code, bool &bottomUp, bool &mirrored)
{
    const int host = code > 7 ? 4 : (code & 3) == 0 ? 1 : (code & 3) == 1 ? 4 : (code & 3) == 2 ? 2 : 3;
    bottomUp = host == 3 || host == 4;
    mirrored = host == 2 || host == 3;
}

// The same picture in the order that a file of this orientation stores it.
cinbuild::Image stored(const cinbuild::Image &upright, int code)
{
    bool bottomUp, mirrored;
    storedOrder(code, bottomUp, mirrored);
    cinbuild::Image out = upright;
    const uint32_t w = upright.width, h = upright.height;
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t k = 0; k < w; ++k) {
            const size_t from = (size_t)(bottomUp ? h - 1 - r : r) * w + (mirrored ? w - 1 - k : k);
            for (int c = 0; c < 3; ++c) out.samples[c][(size_t)r * w + k] = upright.samples[c][from];
        }
    return out;
}

// The chart's values, taken as sRGB, as printing-density log codes.
cinbuild::Image logEncoded(cinbuild::Image image)
{
    const cinhost::LogCurve curve;
    uint16_t codes[1024];
    for (int v = 0; v < 1024; ++v) {
        const double code = std::round(cinhost::linearToCode(cinhost::srgbToLinear(v / 1023.0), curve));
        codes[v] = (uint16_t)(code < 0 ? 0 : code > 1023 ? 1023 : code);
    }
    for (auto &channel : image.samples)
        for (uint16_t &sample : channel) sample = codes[sample];
    return image;
}

bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

std::vector<uint8_t> ppm(const cinbuild::Image &image)
{
    const std::string head = "P6\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    for (size_t i = 0; i < (size_t)image.width * image.height; ++i)
        for (int c = 0; c < 3; ++c) out.push_back((uint8_t)(image.samples[c][i] >> 2));
    return out;
}

int usage()
{
    std::fputs("usage: make-chart [--size WxH] [--orientation CODE] [--interleave CODE] [--log] "
               "[--expect PICTURE.ppm] OUT.cin\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--size" && hasValue) {
            unsigned w = 0, h = 0;
            if (std::sscanf(argv[++i], "%ux%u", &w, &h) != 2 || w == 0 || h == 0 || w > 16384 || h > 16384)
                return usage();
            o.width = w;
            o.height = h;
        } else if (arg == "--orientation" && hasValue) {
            o.orientation = std::atoi(argv[++i]);
        } else if (arg == "--interleave" && hasValue) {
            o.interleave = std::atoi(argv[++i]);
        } else if (arg == "--log") {
            o.log = true;
        } else if (arg == "--expect" && hasValue) {
            o.expect = argv[++i];
        } else if (!arg.empty() && arg[0] != '-' && o.out.empty()) {
            o.out = arg;
        } else {
            return usage();
        }
    }
    if (o.out.empty() || o.orientation < 0 || o.orientation > 255 || o.interleave < 0 || o.interleave > 255)
        return usage();

    const cinbuild::Image upright =
        o.log ? logEncoded(uprightChart(o.width, o.height)) : uprightChart(o.width, o.height);
    cinbuild::Header header;
    header.orientation = (uint8_t)o.orientation;
    header.interleave = (uint8_t)o.interleave;
    if (!writeFile(o.out, cinbuild::file(stored(upright, o.orientation), header))) {
        std::fprintf(stderr, "make-chart: %s: cannot write\n", o.out.c_str());
        return 1;
    }
    if (!o.expect.empty() && !writeFile(o.expect, ppm(upright))) {
        std::fprintf(stderr, "make-chart: %s: cannot write\n", o.expect.c_str());
        return 1;
    }
    return 0;
}
