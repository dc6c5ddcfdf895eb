// PNG's row filters and the per-row choice: plain code, and the vector steps
// of PngFilterSteps.h in SSE2 on x86 where the compiler may use it (every
// x86-64), after AVX2's (PngFilterAvx2.cpp) where the build has them and the
// processor too, asked on every row. Filtering reads only the picture's own
// bytes, never earlier residuals, so a whole row is filtered at once.
#include "cinhost/images/PngFilter.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cinhost/images/PngFilterSteps.h"

namespace cinhost {
namespace {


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
    const int a = i >= kPngPixelBytes ? row[i - kPngPixelBytes] : 0;
    const int c = i >= kPngPixelBytes ? above[i - kPngPixelBytes] : 0;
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
struct Sse2Bytes {
    using Vector = __m128i;
    static constexpr size_t kWidth = 16;
    static Vector load(const uint8_t *p) { return _mm_loadu_si128((const __m128i *)p); }
    static void store(uint8_t *p, Vector v) { _mm_storeu_si128((__m128i *)p, v); }
    static Vector splat(uint8_t v) { return _mm_set1_epi8((char)v); }
    static Vector sub(Vector x, Vector y) { return _mm_sub_epi8(x, y); }
    static Vector addSaturated(Vector x, Vector y) { return _mm_adds_epu8(x, y); }
    static Vector average(Vector x, Vector y) { return _mm_avg_epu8(x, y); }
    static Vector min(Vector x, Vector y) { return _mm_min_epu8(x, y); }
    static Vector max(Vector x, Vector y) { return _mm_max_epu8(x, y); }
    static Vector equal(Vector x, Vector y) { return _mm_cmpeq_epi8(x, y); }
    static Vector bitAnd(Vector x, Vector y) { return _mm_and_si128(x, y); }
    static Vector bitXor(Vector x, Vector y) { return _mm_xor_si128(x, y); }
    static Vector select(Vector mask, Vector yes, Vector no)
    {
        return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
    }
    // The bytes summed into two 64-bit lanes, and the lanes' total.
    static Vector addSums(Vector sums, Vector v) { return _mm_add_epi64(sums, _mm_sad_epu8(v, _mm_setzero_si128())); }
    static uint64_t total(Vector sums)
    {
        alignas(16) uint64_t lanes[2];
        _mm_store_si128((__m128i *)lanes, sums);
        return lanes[0] + lanes[1];
    }
};
#endif

} // namespace

void filterRowAdaptive(const uint8_t *row, const uint8_t *above, size_t rowBytes, uint8_t *out, uint8_t *scratch)
{
    uint8_t *const rows[kPngFilterCount] = {scratch, scratch + rowBytes, scratch + 2 * rowBytes,
                                            scratch + 3 * rowBytes, scratch + 4 * rowBytes};
    uint64_t cost[kPngFilterCount] = {};
    size_t done = rowBytes < kPngPixelBytes ? rowBytes : kPngPixelBytes;
    filterPlain(row, above, 0, done, rows, cost);
#if defined(__SSE2__)
#if defined(CINHOST_PNG_FILTER_AVX2)
    if (__builtin_cpu_supports("avx2")) done = filterStepsAvx2(row, above, done, rowBytes, rows, cost);
#endif
    done = filterSteps<Sse2Bytes>(row, above, done, rowBytes, rows, cost);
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
