// The 256-entry tables of the printing-density log curve.
#include "cinhost/convert/LogCurve.h"

namespace cinhost {

// Checks a curve's parameters, then samples the curve into one byte table per direction, which
// mapBytes applies by plain lookup.
std::string logCurveProblem(const LogCurve &curve)
{
    // Negating the whole condition also refuses NaN, for which every comparison is false.
    if (!(curve.black >= 0 && curve.black < curve.white && curve.white <= 1023))
        return "reference black and white must be codes with 0 <= black < white <= 1023";
    if (!(curve.filmGamma > 0 && std::isfinite(curve.filmGamma))) return "the film gamma must be a number above 0";
    return {};
}

LogTables makeLogTables(const LogCurve &curve)
{
    LogTables tables;
    for (int v = 0; v < 256; ++v) {
        const double srgb = linearToSrgb(codeToLinear(4 * v + 1.5, curve));
        tables.toSrgb[(size_t)v] = (uint8_t)std::lround(255 * srgb);
        const double code = std::round(linearToCode(srgbToLinear(v / 255.0), curve));
        // Clamped to 0..1023 before the low two bits go; by the default curve 255 gives code 685,
        // stored as 171, and 0 gives 95, stored as 23.
        tables.toCode[(size_t)v] = (uint8_t)((code > 0 ? (code < 1023 ? (long)code : 1023) : 0) >> 2);
    }
    return tables;
}

void mapBytes(uint8_t *out, const uint8_t *in, size_t count, const ByteTable &table)
{
    for (size_t i = 0; i < count; ++i) out[i] = table[in[i]];
}

void mapBytes(uint8_t *bytes, size_t count, const ByteTable &table)
{
    // Works in place because each byte is read before its own position is written.
    mapBytes(bytes, bytes, count, table);
}

} // namespace cinhost
