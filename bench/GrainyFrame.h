// A film-like test frame for the PNG benchmarks: a smooth picture (ramps,
// a soft wave, a disc) under film grain, as 10-bit codes. Grain is what
// makes a scan hard to compress: Gaussian noise in every channel on its
// own, blurred by a 3 x 3 binomial kernel so that grains span neighbouring
// pixels as they do in a 2K scan, with a standard deviation of sigma codes
// after the blur. Deterministic for a seed.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/support/CinBuilder.h"

namespace cinbench {

inline cinbuild::Image grainyFrame(uint32_t width, uint32_t height, double sigma = 16.0, uint32_t seed = 1)
{
    cinbuild::Image image;
    image.width = width;
    image.height = height;
    const size_t w = width, h = height;
    uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1);
    auto uniform = [&] {  // xorshift64*, in [0, 1)
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return (double)((state * 0x2545F4914F6CDD1Dull) >> 11) / 9007199254740992.0;
    };
    // The binomial blur keeps 6/16 of white noise's deviation.
    const double whiteSigma = sigma * 16.0 / 6.0;
    std::vector<float> white(w * h), grain(w * h);
    for (int channel = 0; channel < 3; ++channel) {
        for (float &value : white) {
            // Box-Muller: one normal deviate from two uniform ones.
            const double u = 1.0 - uniform(), v = uniform();
            value = (float)(whiteSigma * std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v));
        }
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                double sum = 0, weight = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const long yy = (long)y + dy, xx = (long)x + dx;
                        if (yy < 0 || xx < 0 || yy >= (long)h || xx >= (long)w) continue;
                        const double k = (dx ? 1 : 2) * (dy ? 1 : 2);
                        sum += k * white[(size_t)yy * w + (size_t)xx];
                        weight += k;
                    }
                grain[y * w + x] = (float)(sum / weight);
            }
        std::vector<uint16_t> &samples = image.samples[channel];
        samples.resize(w * h);
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                const double u = (double)x / (double)w, v = (double)y / (double)h;
                double code = 180 + 380 * u * (0.6 + 0.4 * v) + 60 * std::sin(6.283 * (2 * u + 1.3 * v + 0.2 * channel));
                if ((u - 0.6) * (u - 0.6) + (v - 0.45) * (v - 0.45) < 0.04) code += 150 - 40 * channel;
                code += grain[y * w + x];
                samples[y * w + x] = (uint16_t)std::clamp(std::lround(code), 0l, 1023l);
            }
    }
    return image;
}

} // namespace cinbench
