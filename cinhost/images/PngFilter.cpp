// PNG's row filters and the per-row choice, with SSE2 code on x86 where the
// compiler may use it (every x86-64) and plain code elsewhere. Filtering
// reads only the picture's own bytes, never earlier residuals, so a whole
// row is filtered at once, sixteen bytes a step.
#include "cinhost/images/PngFilter.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cinhost {
namespace {

constexpr size_t kPixelBytes = 3;

int paethPredictor(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Byte i of the residual row of filter: the byte minus its prediction from
// a (left), b (above) and c (above left), zero beyond the row's start.
uint8_t residual(PngFilter filter, const uint8_t *row, const uint8_t *above, size_t i)
{
    const int x = row[i], b = above[i];
    const int a = i >= kPixelBytes ? row[i - kPixelBytes] : 0;
    const int c = i >= kPixelBytes ? above[i - kPixelBytes] : 0;
    switch (filter) {
    case PngFilter::None: return (uint8_t)x;
    case PngFilter::Sub: return (uint8_t)(x - a);
    case PngFilter::Up: return (uint8_t)(x - b);
    case PngFilter::Average: return (uint8_t)(x - (a + b) / 2);
    case PngFilter::Paeth: return (uint8_t)(x - paethPredictor(a, b, c));
    }
    return 0;
}

// A residual byte's distance from zero, read as signed.
uint64_t magnitude(uint8_t v)
{
    return v < 128 ? v : 256u - v;
}

// The filter of the smallest cost; the first of them on a tie.
int cheapest(const uint64_t (&cost)[kPngFilterCount])
{
    int best = 0;
    for (int k = 1; k < kPngFilterCount; ++k)
        if (cost[k] < cost[best]) best = k;
    return best;
}

// Bytes [from, to) of each filter's residual row, plain; with their costs.
void filterPlain(const uint8_t *row, const uint8_t *above, size_t from, size_t to, uint8_t *const (&rows)[kPngFilterCount],
                 uint64_t (&cost)[kPngFilterCount])
{
    for (int k = 0; k < kPngFilterCount; ++k)
        for (size_t i = from; i < to; ++i) {
            const uint8_t v = residual((PngFilter)k, row, above, i);
            rows[k][i] = v;
            cost[k] += magnitude(v);
        }
}

#if defined(__SSE2__)
// The bytes' distances from zero, summed in the two 64-bit lanes.
__m128i magnitudes(__m128i v)
{
    const __m128i zero = _mm_setzero_si128();
    return _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero);
}

__m128i abs16(__m128i v)
{
    return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

__m128i select(__m128i mask, __m128i yes, __m128i no)
{
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// The Paeth prediction of eight bytes widened to 16 bits: with p = a + b - c,
// |p - a| = |b - c|, |p - b| = |a - c| and |p - c| = |(b - c) + (a - c)|.
__m128i paeth16(__m128i a, __m128i b, __m128i c)
{
    const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
    const __m128i pa = abs16(bc), pb = abs16(ac), pc = abs16(_mm_add_epi16(bc, ac));
    const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i bOrC = select(_mm_cmpgt_epi16(pb, pc), c, b);
    return select(notA, bOrC, a);
}

// Bytes [from, to) of each filter's residual row, sixteen at a time from
// `from` (at least kPixelBytes, so that a and c exist) for as long as a
// whole step fits; returns where it stopped.
size_t filterVector(const uint8_t *row, const uint8_t *above, size_t from, size_t to,
                    uint8_t *const (&rows)[kPngFilterCount], uint64_t (&cost)[kPngFilterCount])
{
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
    __m128i sums[kPngFilterCount];
    for (__m128i &sum : sums) sum = zero;
    size_t i = from;
    for (; i + 16 <= to; i += 16) {
        const __m128i x = _mm_loadu_si128((const __m128i *)(row + i));
        const __m128i a = _mm_loadu_si128((const __m128i *)(row + i - kPixelBytes));
        const __m128i b = _mm_loadu_si128((const __m128i *)(above + i));
        const __m128i c = _mm_loadu_si128((const __m128i *)(above + i - kPixelBytes));
        // (a + b) / 2 rounded down: the rounded-up mean less the odd bit.
        const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
        const __m128i paeth =
            _mm_packus_epi16(paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero)),
                             paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero)));
        const __m128i residuals[kPngFilterCount] = {x, _mm_sub_epi8(x, a), _mm_sub_epi8(x, b), _mm_sub_epi8(x, mean),
                                                    _mm_sub_epi8(x, paeth)};
        for (int k = 0; k < kPngFilterCount; ++k) {
            _mm_storeu_si128((__m128i *)(rows[k] + i), residuals[k]);
            sums[k] = _mm_add_epi64(sums[k], magnitudes(residuals[k]));
        }
    }
    for (int k = 0; k < kPngFilterCount; ++k) {
        alignas(16) uint64_t lanes[2];
        _mm_store_si128((__m128i *)lanes, sums[k]);
        cost[k] += lanes[0] + lanes[1];
    }
    return i;
}
#endif

} // namespace

void filterRowAdaptive(const uint8_t *row, const uint8_t *above, size_t rowBytes, uint8_t *out, uint8_t *scratch)
{
    uint8_t *const rows[kPngFilterCount] = {scratch, scratch + rowBytes, scratch + 2 * rowBytes,
                                            scratch + 3 * rowBytes, scratch + 4 * rowBytes};
    uint64_t cost[kPngFilterCount] = {};
    size_t done = rowBytes < kPixelBytes ? rowBytes : kPixelBytes;
    filterPlain(row, above, 0, done, rows, cost);
#if defined(__SSE2__)
    done = filterVector(row, above, done, rowBytes, rows, cost);
#endif
    filterPlain(row, above, done, rowBytes, rows, cost);
    const int best = cheapest(cost);
    out[0] = (uint8_t)best;
    std::memcpy(out + 1, rows[best], rowBytes);
}

void filterRowReference(const uint8_t *row, const uint8_t *above, size_t rowBytes, uint8_t *out)
{
    uint64_t cost[kPngFilterCount] = {};
    for (int k = 0; k < kPngFilterCount; ++k)
        for (size_t i = 0; i < rowBytes; ++i) cost[k] += magnitude(residual((PngFilter)k, row, above, i));
    const int best = cheapest(cost);
    out[0] = (uint8_t)best;
    for (size_t i = 0; i < rowBytes; ++i) out[1 + i] = residual((PngFilter)best, row, above, i);
}

} // namespace cinhost
