// A film-like test frame for the PNG benchmarks: a smooth picture (ramps,
// a soft wave, a disc) under film grain, as 10-bit codes. Grain is what
// makes a scan hard to compress: here Gaussian noise, independent in every
// sample of every channel, with a standard deviation of sigma codes (16
// codes are 4 levels of the 8-bit output). Grains that span neighbouring
// pixels would leave the filters less to do; independent ones are the hard
// case. Deterministic for a seed.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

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
    for (int channel = 0; channel < 3; ++channel) {
        image.samples[channel].resize(w * h);
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                const double u = (double)x / (double)w, v = (double)y / (double)h;
                double code = 180 + 380 * u * (0.6 + 0.4 * v) + 60 * std::sin(6.283 * (2 * u + 1.3 * v + 0.2 * channel));
                if ((u - 0.6) * (u - 0.6) + (v - 0.45) * (v - 0.45) < 0.04) code += 150 - 40 * channel;
                // Box-Muller: one normal deviate from two uniform ones.
                const double a = 1.0 - uniform(), b = uniform();
                code += sigma * std::sqrt(-2.0 * std::log(a)) * std::cos(6.283185307179586 * b);
                image.samples[channel][y * w + x] = (uint16_t)std::clamp(std::lround(code), 0l, 1023l);
            }
    }
    return image;
}

} // namespace cinbench
