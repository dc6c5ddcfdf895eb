// The printing-density log curve of film scans: log codes to linear light
// and back, the sRGB transfer function, and the 256-entry tables through
// which a conversion maps the module's 8-bit values.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

namespace cinhost {

// Reference black and white as 10-bit codes, and the film gamma: the
// conventional values of the format by default.
struct LogCurve {
    double black = 95;
    double white = 685;
    double filmGamma = 0.6;
};

// Why the parameters make no curve (0 <= black < white <= 1023, gamma > 0),
// or an empty string.
std::string logCurveProblem(const LogCurve &curve);

// Natural-log units of density per code: each code is 0.002 of printing
// density, divided by the film gamma.
inline double logStep(const LogCurve &curve)
{
    return 0.002 * std::log(10.0) / curve.filmGamma;
}

// Linear light of a log code, 0 at reference black and 1 at reference
// white, clipped to 0..1:
//   (10^((code - white) x 0.002 / gamma) - offset) / (1 - offset),
//   offset = 10^((black - white) x 0.002 / gamma).
// Written with expm1, which keeps it exact for any film gamma.
inline double codeToLinear(double code, const LogCurve &curve)
{
    const double k = logStep(curve);
    const double offsetLessOne = std::expm1(k * (curve.black - curve.white));
    const double linear = (std::expm1(k * (code - curve.white)) - offsetLessOne) / -offsetLessOne;
    return linear > 0 ? (linear < 1 ? linear : 1) : 0;
}

// The log code of linear light (the inverse of codeToLinear, unclipped).
inline double linearToCode(double linear, const LogCurve &curve)
{
    const double k = logStep(curve);
    const double oneLessOffset = -std::expm1(k * (curve.black - curve.white));
    return curve.white + std::log1p((linear - 1) * oneLessOffset) / k;
}

// The sRGB transfer function and its inverse, on 0..1.
inline double linearToSrgb(double linear)
{
    return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}
inline double srgbToLinear(double encoded)
{
    return encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
}

using ByteTable = std::array<uint8_t, 256>;

// The two directions of one curve over the module's 8-bit values.
struct LogTables {
    // Module value v to 8-bit sRGB. v holds the top 8 bits of a 10-bit code,
    // which lies in 4v..4v+3: it is converted from the middle, 4v + 1.5.
    ByteTable toSrgb;
    // 8-bit sRGB to the module value: the log code, rounded, as its top 8
    // bits (the module stores 4v).
    ByteTable toCode;
};

LogTables makeLogTables(const LogCurve &curve);

// Replaces each of count bytes by its entry in the table.
void mapBytes(uint8_t *bytes, size_t count, const ByteTable &table);
void mapBytes(uint8_t *out, const uint8_t *in, size_t count, const ByteTable &table);

} // namespace cinhost
