// PNG's row filters and the per-row choice: plain code, and the vector steps
// of PngFilterSteps.h in SSE2 on x86 where the compiler may use it (every
// x86-64), after AVX2's (PngFilterAvx2.cpp) where the build has them and the
// processor too, asked on every row. Filtering reads only the picture's own
// bytes, never earlier residuals, so a whole row is filtered at once.
// Undoing Sub, Average and Paeth needs each pixel's left neighbour undone
// first, so those go a pixel at a time, the pixel's bytes side by side in a
// vector; Up has no such chain and goes a whole vector at a time.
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
    static Vector add(Vector x, Vector y) { return _mm_add_epi8(x, y); }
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

#if defined(__SSE2__) && defined(__x86_64__)
#define CINHOST_PNG_UNFILTER_SSE2
// One pixel of P bytes (1 to 8) in the low bytes of a vector, and back:
// exactly its bytes, so that nothing past a row's end is touched, gathered
// in a register (bytes put in memory piecemeal and read back whole would
// wait on one another).
template <size_t P> __m128i loadPixel(const uint8_t *p)
{
    uint64_t v = 0;
    if constexpr (P == 1 || P == 2 || P == 4 || P == 8) {
        std::memcpy(&v, p, P);
    } else {
        constexpr size_t low = P == 3 ? 2 : 4;
        uint32_t first = 0;
        uint16_t last = 0;
        std::memcpy(&first, p, low);
        std::memcpy(&last, p + low, P - low);
        v = first | (uint64_t)last << (8 * low);
    }
    return _mm_cvtsi64_si128((long long)v);
}
template <size_t P> void storePixel(uint8_t *p, __m128i v)
{
    const uint64_t u = (uint64_t)_mm_cvtsi128_si64(v);
    if constexpr (P == 1 || P == 2 || P == 4 || P == 8) {
        std::memcpy(p, &u, P);
    } else {
        constexpr size_t low = P == 3 ? 2 : 4;
        const uint32_t first = (uint32_t)u;
        const uint16_t last = (uint16_t)(u >> (8 * low));
        std::memcpy(p, &first, low);
        std::memcpy(p + low, &last, P - low);
    }
}

// Sub, Average or Paeth undone a pixel at a time over the row's whole
// pixels; returns the bytes done.
template <size_t P, PngFilter F> size_t unfilterPixels(const uint8_t *in, const uint8_t *above, uint8_t *out, size_t rowBytes)
{
    __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    size_t i = 0;
    for (; i + P <= rowBytes; i += P) {
        const __m128i x = loadPixel<P>(in + i), b = loadPixel<P>(above + i);
        __m128i v;
        if constexpr (F == PngFilter::Sub)
            v = _mm_add_epi8(x, a);
        else if constexpr (F == PngFilter::Average)
            // x + (a + b) / 2 rounded down: the rounded-up mean less the odd bit.
            v = _mm_sub_epi8(_mm_add_epi8(x, _mm_avg_epu8(a, b)), _mm_and_si128(_mm_xor_si128(a, b), one));
        else
            v = _mm_add_epi8(x, paethPrediction<Sse2Bytes>(a, b, c));
        storePixel<P>(out + i, v);
        a = v;
        c = b;
    }
    return i;
}

template <PngFilter F> size_t unfilterBySize(const uint8_t *in, const uint8_t *above, uint8_t *out, size_t rowBytes,
                                             size_t pixelBytes)
{
    switch (pixelBytes) {
    case 1: return unfilterPixels<1, F>(in, above, out, rowBytes);
    case 2: return unfilterPixels<2, F>(in, above, out, rowBytes);
    case 3: return unfilterPixels<3, F>(in, above, out, rowBytes);
    case 4: return unfilterPixels<4, F>(in, above, out, rowBytes);
    case 6: return unfilterPixels<6, F>(in, above, out, rowBytes);
    case 8: return unfilterPixels<8, F>(in, above, out, rowBytes);
    }
    return 0;
}
#endif

// The prediction of byte i of a row being undone, from the bytes of it
// already undone and the row above.
int prediction(PngFilter filter, const uint8_t *out, const uint8_t *above, size_t i, size_t pixelBytes)
{
    const int b = above[i];
    const int a = i >= pixelBytes ? out[i - pixelBytes] : 0;
    const int c = i >= pixelBytes ? above[i - pixelBytes] : 0;
    switch (filter) {
    case PngFilter::None: return 0;
    case PngFilter::Sub: return a;
    case PngFilter::Up: return b;
    case PngFilter::Average: return (a + b) / 2;
    case PngFilter::Paeth: return paethPredictor(a, b, c);
    }
    return 0;
}

void unfilterPlain(PngFilter filter, const uint8_t *in, const uint8_t *above, uint8_t *out, size_t from, size_t to,
                   size_t pixelBytes)
{
    for (size_t i = from; i < to; ++i) out[i] = (uint8_t)(in[i] + prediction(filter, out, above, i, pixelBytes));
}

} // namespace

void unfilterRow(PngFilter filter, const uint8_t *in, const uint8_t *above, uint8_t *out, size_t rowBytes,
                 size_t pixelBytes)
{
    size_t done = 0;
    switch (filter) {
    case PngFilter::None:
        if (out != in) std::memmove(out, in, rowBytes);
        return;
    case PngFilter::Up:
#if defined(__SSE2__)
#if defined(CINHOST_PNG_FILTER_AVX2)
        if (__builtin_cpu_supports("avx2")) done = unfilterUpStepsAvx2(in, above, out, done, rowBytes);
#endif
        done = unfilterUpSteps<Sse2Bytes>(in, above, out, done, rowBytes);
#endif
        break;
#if defined(CINHOST_PNG_UNFILTER_SSE2)
    case PngFilter::Sub: done = unfilterBySize<PngFilter::Sub>(in, above, out, rowBytes, pixelBytes); break;
    case PngFilter::Average: done = unfilterBySize<PngFilter::Average>(in, above, out, rowBytes, pixelBytes); break;
    case PngFilter::Paeth: done = unfilterBySize<PngFilter::Paeth>(in, above, out, rowBytes, pixelBytes); break;
#else
    default: break;
#endif
    }
    unfilterPlain(filter, in, above, out, done, rowBytes, pixelBytes);
}

void unfilterRowReference(PngFilter filter, const uint8_t *in, const uint8_t *above, uint8_t *out, size_t rowBytes,
                          size_t pixelBytes)
{
    for (size_t i = 0; i < rowBytes; ++i) {
        const int b = above[i];
        const int a = i >= pixelBytes ? out[i - pixelBytes] : 0;
        const int c = i >= pixelBytes ? above[i - pixelBytes] : 0;
        int predicted = 0;
        if (filter == PngFilter::Sub) predicted = a;
        if (filter == PngFilter::Up) predicted = b;
        if (filter == PngFilter::Average) predicted = (a + b) / 2;
        if (filter == PngFilter::Paeth) predicted = paethPredictor(a, b, c);
        out[i] = (uint8_t)(in[i] + predicted);
    }
}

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
