// The row filters' vector steps in AVX2, and undoing Up. Only this file is compiled for
// AVX2, and PngFilter.cpp calls it only where the processor has AVX2.
#include "cinhost/images/PngFilterSteps.h"

#include <immintrin.h>

namespace cinhost {
namespace {

struct Avx2Bytes {
    using Vector = __m256i;
    static constexpr size_t kWidth = 32;
    static Vector load(const uint8_t *p) { return _mm256_loadu_si256((const __m256i *)p); }
    static void store(uint8_t *p, Vector v) { _mm256_storeu_si256((__m256i *)p, v); }
    static Vector splat(uint8_t v) { return _mm256_set1_epi8((char)v); }
    static Vector sub(Vector x, Vector y) { return _mm256_sub_epi8(x, y); }
    static Vector add(Vector x, Vector y) { return _mm256_add_epi8(x, y); }
    static Vector addSaturated(Vector x, Vector y) { return _mm256_adds_epu8(x, y); }
    static Vector average(Vector x, Vector y) { return _mm256_avg_epu8(x, y); }
    static Vector min(Vector x, Vector y) { return _mm256_min_epu8(x, y); }
    static Vector max(Vector x, Vector y) { return _mm256_max_epu8(x, y); }
    static Vector equal(Vector x, Vector y) { return _mm256_cmpeq_epi8(x, y); }
    static Vector bitAnd(Vector x, Vector y) { return _mm256_and_si256(x, y); }
    static Vector bitXor(Vector x, Vector y) { return _mm256_xor_si256(x, y); }
    static Vector select(Vector mask, Vector yes, Vector no) { return _mm256_blendv_epi8(no, yes, mask); }
    // The bytes summed into four 64-bit lanes, and the lanes' total.
    static Vector addSums(Vector sums, Vector v) { return _mm256_add_epi64(sums, _mm256_sad_epu8(v, _mm256_setzero_si256())); }
    static uint64_t total(Vector sums)
    {
        // Through memory: the 32-bit build has no move of a 64-bit lane.
        alignas(32) uint64_t lanes[4];
        _mm256_store_si256((__m256i *)lanes, sums);
        return lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
};

} // namespace

size_t filterStepsAvx2(const uint8_t *row, const uint8_t *above, size_t from, size_t to,
                       uint8_t *const (&rows)[kPngFilterCount], uint64_t (&cost)[kPngFilterCount])
{
    return filterSteps<Avx2Bytes>(row, above, from, to, rows, cost);
}

size_t unfilterUpStepsAvx2(const uint8_t *in, const uint8_t *above, uint8_t *out, size_t from, size_t to)
{
    return unfilterUpSteps<Avx2Bytes>(in, above, out, from, to);
}

} // namespace cinhost
