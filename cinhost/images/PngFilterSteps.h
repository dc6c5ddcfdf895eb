// The vector steps of the row filters, written once for any vector width.
// Bytes is a set of operations on vectors of unsigned bytes: PngFilter.cpp
// has SSE2's, PngFilterAvx2.cpp AVX2's, each file compiled for its own
// instruction set; a set lives in an unnamed namespace, so that no code
// compiled for one instruction set is shared with another file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cinhost/images/PngFilter.h"

namespace cinhost {

constexpr size_t kPngPixelBytes = 3;

// Per byte: |x - y|, and whether x <= y (all ones, else zero).
template <class Bytes> typename Bytes::Vector byteDistance(typename Bytes::Vector x, typename Bytes::Vector y)
{
    return Bytes::sub(Bytes::max(x, y), Bytes::min(x, y));
}
template <class Bytes> typename Bytes::Vector byteAtMost(typename Bytes::Vector x, typename Bytes::Vector y)
{
    return Bytes::equal(Bytes::min(x, y), x);
}

// (a + b) / 2 rounded down: the rounded-up mean less the odd bit.
template <class Bytes> typename Bytes::Vector averagePrediction(typename Bytes::Vector a, typename Bytes::Vector b)
{
    return Bytes::sub(Bytes::average(a, b), Bytes::bitAnd(Bytes::bitXor(a, b), Bytes::splat(1)));
}

// The Paeth prediction, in bytes: with p = a + b - c, |p - a| = |b - c| and
// |p - b| = |a - c|, and |p - c| = |(b - c) + (a - c)| is their sum where
// b - c and a - c have the same sign, else their difference. The sum,
// saturated at 255, still compares as it should: it is at least either part.
template <class Bytes>
typename Bytes::Vector paethPrediction(typename Bytes::Vector a, typename Bytes::Vector b, typename Bytes::Vector c)
{
    using Vector = typename Bytes::Vector;
    const Vector pa = byteDistance<Bytes>(b, c), pb = byteDistance<Bytes>(a, c);
    const Vector signsDiffer = Bytes::bitXor(byteAtMost<Bytes>(c, b), byteAtMost<Bytes>(c, a));
    const Vector pc = Bytes::select(signsDiffer, byteDistance<Bytes>(pa, pb), Bytes::addSaturated(pa, pb));
    const Vector takeA = Bytes::bitAnd(byteAtMost<Bytes>(pa, pb), byteAtMost<Bytes>(pa, pc));
    return Bytes::select(takeA, a, Bytes::select(byteAtMost<Bytes>(pb, pc), b, c));
}

// Bytes [from, to) of each filter's residual row, a vector at a time from
// `from` (at least kPngPixelBytes, so that a and c exist) for as long as a
// whole step fits, their magnitudes added to cost; returns where it stopped.
template <class Bytes>
size_t filterSteps(const uint8_t *row, const uint8_t *above, size_t from, size_t to,
                   uint8_t *const (&rows)[kPngFilterCount], uint64_t (&cost)[kPngFilterCount])
{
    using Vector = typename Bytes::Vector;
    Vector sums[kPngFilterCount];
    for (Vector &sum : sums) sum = Bytes::splat(0);
    size_t i = from;
    for (; i + Bytes::kWidth <= to; i += Bytes::kWidth) {
        const Vector x = Bytes::load(row + i), a = Bytes::load(row + i - kPngPixelBytes);
        const Vector b = Bytes::load(above + i), c = Bytes::load(above + i - kPngPixelBytes);
        const Vector residuals[kPngFilterCount] = {x, Bytes::sub(x, a), Bytes::sub(x, b),
                                                   Bytes::sub(x, averagePrediction<Bytes>(a, b)),
                                                   Bytes::sub(x, paethPrediction<Bytes>(a, b, c))};
        for (int k = 0; k < kPngFilterCount; ++k) {
            Bytes::store(rows[k] + i, residuals[k]);
            // A residual byte's distance from zero, read as signed.
            sums[k] = Bytes::addSums(sums[k], Bytes::min(residuals[k], Bytes::sub(Bytes::splat(0), residuals[k])));
        }
    }
    for (int k = 0; k < kPngFilterCount; ++k) cost[k] += Bytes::total(sums[k]);
    return i;
}

// Up undone over bytes [from, to) a vector at a time for as long as a whole
// step fits (out may be in or lie before it: each step is loaded before it
// is stored); returns where it stopped.
template <class Bytes> size_t unfilterUpSteps(const uint8_t *in, const uint8_t *above, uint8_t *out, size_t from, size_t to)
{
    size_t i = from;
    for (; i + Bytes::kWidth <= to; i += Bytes::kWidth)
        Bytes::store(out + i, Bytes::add(Bytes::load(in + i), Bytes::load(above + i)));
    return i;
}

#if defined(CINHOST_PNG_FILTER_AVX2)
// unfilterUpSteps in AVX2, thirty-two bytes a step; only for processors
// that have it.
size_t unfilterUpStepsAvx2(const uint8_t *in, const uint8_t *above, uint8_t *out, size_t from, size_t to);

// filterSteps in AVX2, thirty-two bytes a step; only for processors that
// have it.
size_t filterStepsAvx2(const uint8_t *row, const uint8_t *above, size_t from, size_t to,
                       uint8_t *const (&rows)[kPngFilterCount], uint64_t (&cost)[kPngFilterCount]);
#endif

} // namespace cinhost
