// Vector kernels of the two sample conversions for x86-64, in SSSE3 and AVX2.
// Each function is compiled for its own instruction set, so the module runs
// on any x86-64 processor; which kernel runs is asked of the processor on
// every call, and nothing is remembered between calls.
//
// Both directions work on one packed word per 32-bit lane. With p0 to p3 the
// word's bytes in file order, unpacking keeps p0 (bits 9-2 of the first
// sample), and takes the second and third outputs as bits 13-6 of p1:p2 and
// bits 11-4 of p2:p3 (bits 21-14 and 11-4 of the word); byte shuffles gather
// the pairs and drop what is left over. Packing forms the word
// c << 24 | b << 14 | a << 4 of triple (a, b, c): a multiply-add of the
// 16-bit lanes a and b gives the low 24 bits, and shuffles put them in file
// order behind c.
#include "Common/Io/CinSamples.h"

#if defined(__x86_64__)

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

namespace {

// Unpacking, one 16-byte lane: four words in, twelve bytes in the lane's low
// twelve bytes out. Byte 0 of each word is its first output byte as it is.
// The other two are the high bytes of the 16-bit lanes p1:p2 times 4 and
// p2:p3 times 16, the two multiplications standing for shifts by 2 and 4.
#define CIN_UNPACK_PAIRS 2, 1, 3, 2, 6, 5, 7, 6, 10, 9, 11, 10, 14, 13, 15, 14
#define CIN_UNPACK_SHIFTS 0x00100004
#define CIN_UNPACK_FIRST 0, -1, -1, 4, -1, -1, 8, -1, -1, 12, -1, -1, -1, -1, -1, -1
#define CIN_UNPACK_REST -1, 1, 3, -1, 5, 7, -1, 9, 11, -1, 13, 15, -1, -1, -1, -1
// Packing, one 16-byte lane: four triples in its low twelve bytes in. The
// 16-bit lanes a and b, multiplied by 16 and 16384 and added in one step,
// give a << 4 | b << 14, the word's low 24 bits; its bytes go out in file
// order behind c, the word's top byte.
#define CIN_PACK_SPREAD 0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1
#define CIN_PACK_SHIFTS 0x40000010
#define CIN_PACK_LOW -1, 2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12
#define CIN_PACK_TOP 2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1

__attribute__((target("ssse3"))) inline __m128i cinUnpackBlock128(__m128i words)
{
    const __m128i pairs = _mm_shuffle_epi8(words, _mm_setr_epi8(CIN_UNPACK_PAIRS));
    const __m128i shifted = _mm_mullo_epi16(pairs, _mm_set1_epi32(CIN_UNPACK_SHIFTS));
    return _mm_or_si128(_mm_shuffle_epi8(words, _mm_setr_epi8(CIN_UNPACK_FIRST)),
                        _mm_shuffle_epi8(shifted, _mm_setr_epi8(CIN_UNPACK_REST)));
}

__attribute__((target("ssse3"))) inline __m128i cinPackBlock128(__m128i triples)
{
    const __m128i spread = _mm_shuffle_epi8(triples, _mm_setr_epi8(CIN_PACK_SPREAD));
    const __m128i low = _mm_madd_epi16(spread, _mm_set1_epi32(CIN_PACK_SHIFTS));
    return _mm_or_si128(_mm_shuffle_epi8(low, _mm_setr_epi8(CIN_PACK_LOW)),
                        _mm_shuffle_epi8(triples, _mm_setr_epi8(CIN_PACK_TOP)));
}

// Each 16-byte lane unpacked as above, its twelve bytes in its own low bytes.
__attribute__((target("avx2"))) inline __m256i cinUnpackBlock256(__m256i words)
{
    const __m256i pairs = _mm256_shuffle_epi8(words, _mm256_setr_epi8(CIN_UNPACK_PAIRS, CIN_UNPACK_PAIRS));
    const __m256i shifted = _mm256_mullo_epi16(pairs, _mm256_set1_epi32(CIN_UNPACK_SHIFTS));
    return _mm256_or_si256(_mm256_shuffle_epi8(words, _mm256_setr_epi8(CIN_UNPACK_FIRST, CIN_UNPACK_FIRST)),
                           _mm256_shuffle_epi8(shifted, _mm256_setr_epi8(CIN_UNPACK_REST, CIN_UNPACK_REST)));
}

__attribute__((target("avx2"))) inline __m256i cinPackBlock256(__m256i triples)
{
    const __m256i spread = _mm256_shuffle_epi8(triples, _mm256_setr_epi8(CIN_PACK_SPREAD, CIN_PACK_SPREAD));
    const __m256i low = _mm256_madd_epi16(spread, _mm256_set1_epi32(CIN_PACK_SHIFTS));
    return _mm256_or_si256(_mm256_shuffle_epi8(low, _mm256_setr_epi8(CIN_PACK_LOW, CIN_PACK_LOW)),
                           _mm256_shuffle_epi8(triples, _mm256_setr_epi8(CIN_PACK_TOP, CIN_PACK_TOP)));
}

// The unpacking loops store 16-byte vectors, of which the last four bytes
// are scratch that the next store overwrites. A block therefore runs only
// while the words left give room for its last store: six words (18 bytes)
// for one 16-byte lane, ten (30 bytes) for the AVX2 block's two lanes, whose
// twelve bytes each go out by two stores twelve bytes apart (cheaper than
// moving bytes across lanes). Reads stay inside the block's own 16 or 32 bytes.
__attribute__((target("ssse3"))) int32_t cinUnpackLoop128(const uint8_t *source, uint8_t *destination,
                                                          int32_t length, int32_t offset)
{
    int32_t words = 0;
    for (; length - offset >= 24; offset += 16, words += 4) {
        const __m128i in = _mm_loadu_si128((const __m128i *)(source + offset));
        _mm_storeu_si128((__m128i *)destination, cinUnpackBlock128(in));
        destination += 12;
    }
    return words;
}

// Streaming, for buffers of CIN_STREAM_MIN_LENGTH and more: four lanes of
// four words give 48 bytes, three whole vectors, stored past the caches to a
// 16-byte aligned destination. Ordinary stores would fetch each destination
// line before writing it, a third more memory traffic. The destination is
// first brought to a 16-byte boundary word by word (3 bytes a word reach one
// within sixteen words). Reads stay inside the 64 source bytes of each step.
// Returns the words converted, none for a shorter buffer.
__attribute__((target("ssse3"))) int32_t cinUnpackLong(const uint8_t *source, uint8_t *destination,
                                                       int32_t length)
{
    if (length < CIN_STREAM_MIN_LENGTH) return 0;
    int32_t offset = 0;
    for (; ((uintptr_t)destination & 15) != 0; offset += 4, destination += 3)
        cinUnpackWordsScalar(source + offset, destination, 4);
    for (; length - offset >= 64; offset += 64, destination += 48) {
        // Each lane's twelve bytes moved to its top, then joined to the next.
        const __m128i u0 = _mm_slli_si128(cinUnpackBlock128(_mm_loadu_si128((const __m128i *)(source + offset))), 4);
        const __m128i u1 = cinUnpackBlock128(_mm_loadu_si128((const __m128i *)(source + offset + 16)));
        const __m128i u2 = cinUnpackBlock128(_mm_loadu_si128((const __m128i *)(source + offset + 32)));
        const __m128i u3 = cinUnpackBlock128(_mm_loadu_si128((const __m128i *)(source + offset + 48)));
        _mm_stream_si128((__m128i *)destination, _mm_alignr_epi8(u1, u0, 4));
        _mm_stream_si128((__m128i *)(destination + 16), _mm_alignr_epi8(u2, _mm_slli_si128(u1, 4), 8));
        _mm_stream_si128((__m128i *)(destination + 32), _mm_alignr_epi8(u3, _mm_slli_si128(u2, 4), 12));
    }
    _mm_sfence(); // the streamed stores are ordered before what follows
    return offset / 4;
}

} // namespace

__attribute__((target("ssse3"))) int32_t cinUnpackWordsSsse3(const uint8_t *source, uint8_t *destination,
                                                            int32_t length)
{
    const int32_t words = cinUnpackLong(source, destination, length);
    return words + cinUnpackLoop128(source, destination + 3 * (size_t)words, length, 4 * words);
}

__attribute__((target("avx2"))) int32_t cinUnpackWordsAvx2(const uint8_t *source, uint8_t *destination,
                                                           int32_t length)
{
    int32_t words = cinUnpackLong(source, destination, length);
    int32_t offset = 4 * words;
    destination += 3 * (size_t)words;
    for (; length - offset >= 40; offset += 32, words += 8) {
        const __m256i out = cinUnpackBlock256(_mm256_loadu_si256((const __m256i *)(source + offset)));
        _mm_storeu_si128((__m128i *)destination, _mm256_castsi256_si128(out));
        _mm_storeu_si128((__m128i *)(destination + 12), _mm256_extracti128_si256(out, 1));
        destination += 24;
    }
    return words + cinUnpackLoop128(source, destination, length, offset);
}

// Packing stores exactly the 16 or 32 bytes of its four or eight words; its
// reads run past the block's 12 or 24 bytes (one 16-byte load, or two, the
// second at byte 12), so a block runs only while 16 or 28 bytes remain.
//
// A long buffer is first packed with stores past the caches, as in
// unpacking, once the destination is brought to a 16-byte boundary triple
// by triple; at 4 bytes a triple, that needs a 4-byte aligned destination.
namespace {

__attribute__((target("ssse3"))) int32_t cinPackLong(uint8_t *destination, const uint8_t *source,
                                                     int32_t length)
{
    if (length < CIN_STREAM_MIN_LENGTH || ((uintptr_t)destination & 3) != 0) return 0;
    int32_t offset = 0;
    for (; ((uintptr_t)destination & 15) != 0; offset += 3, destination += 4)
        cinPackTriplesScalar(destination, source + offset, 3);
    for (; length - offset >= 16; offset += 12, destination += 16) {
        const __m128i in = _mm_loadu_si128((const __m128i *)(source + offset));
        _mm_stream_si128((__m128i *)destination, cinPackBlock128(in));
    }
    _mm_sfence();
    return offset / 3;
}

__attribute__((target("ssse3"))) int32_t cinPackLoop128(uint8_t *destination, const uint8_t *source,
                                                        int32_t length, int32_t offset)
{
    int32_t triples = 0;
    for (; length - offset >= 16; offset += 12, triples += 4) {
        const __m128i in = _mm_loadu_si128((const __m128i *)(source + offset));
        _mm_storeu_si128((__m128i *)destination, cinPackBlock128(in));
        destination += 16;
    }
    return triples;
}

} // namespace

__attribute__((target("ssse3"))) int32_t cinPackTriplesSsse3(uint8_t *destination, const uint8_t *source,
                                                            int32_t length)
{
    const int32_t triples = cinPackLong(destination, source, length);
    return triples + cinPackLoop128(destination + 4 * (size_t)triples, source, length, 3 * triples);
}

__attribute__((target("avx2"))) int32_t cinPackTriplesAvx2(uint8_t *destination, const uint8_t *source,
                                                           int32_t length)
{
    int32_t triples = cinPackLong(destination, source, length);
    int32_t offset = 3 * triples;
    destination += 4 * (size_t)triples;
    for (; length - offset >= 28; offset += 24, triples += 8) {
        const __m128i low = _mm_loadu_si128((const __m128i *)(source + offset));
        const __m128i high = _mm_loadu_si128((const __m128i *)(source + offset + 12));
        const __m256i in = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
        _mm256_storeu_si256((__m256i *)destination, cinPackBlock256(in));
        destination += 32;
    }
    return triples + cinPackLoop128(destination, source, length, offset);
}

// Three channel rows woven into triples, sixteen pixels a block: each of the
// three output vectors takes its bytes from all three channels by shuffles.
__attribute__((target("ssse3"))) uint32_t cinInterleaveSsse3(uint8_t *row, const uint8_t *channel1,
                                                             const uint8_t *channel2, const uint8_t *channel3,
                                                             uint32_t count)
{
    const __m128i m10 = _mm_setr_epi8(0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5);
    const __m128i m11 = _mm_setr_epi8(-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1);
    const __m128i m12 = _mm_setr_epi8(-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1);
    const __m128i m20 = _mm_setr_epi8(-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1);
    const __m128i m21 = _mm_setr_epi8(5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10);
    const __m128i m22 = _mm_setr_epi8(-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1);
    const __m128i m30 = _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
    const __m128i m31 = _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1);
    const __m128i m32 = _mm_setr_epi8(10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15);
    uint32_t k = 0;
    for (; count - k >= 16; k += 16) {
        const __m128i a = _mm_loadu_si128((const __m128i *)(channel1 + k));
        const __m128i b = _mm_loadu_si128((const __m128i *)(channel2 + k));
        const __m128i c = _mm_loadu_si128((const __m128i *)(channel3 + k));
        uint8_t *out = row + 3 * (size_t)k;
        _mm_storeu_si128((__m128i *)out, _mm_or_si128(_mm_shuffle_epi8(a, m10),
                                                      _mm_or_si128(_mm_shuffle_epi8(b, m20), _mm_shuffle_epi8(c, m30))));
        _mm_storeu_si128((__m128i *)(out + 16),
                         _mm_or_si128(_mm_shuffle_epi8(a, m11),
                                      _mm_or_si128(_mm_shuffle_epi8(b, m21), _mm_shuffle_epi8(c, m31))));
        _mm_storeu_si128((__m128i *)(out + 32),
                         _mm_or_si128(_mm_shuffle_epi8(a, m12),
                                      _mm_or_si128(_mm_shuffle_epi8(b, m22), _mm_shuffle_epi8(c, m32))));
    }
    return k;
}

int32_t cinVectorLevel(void)
{
    // The compiler runtime fills its processor record once, before the
    // module's own code runs; asking it again is a flag test.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return 2;
    if (__builtin_cpu_supports("ssse3")) return 1;
    return 0;
}

int32_t cinUnpackWordsFast(const uint8_t *source, uint8_t *destination, int32_t length)
{
    if (length < 24) return 0; // less than one block: the reference does it
    const int32_t level = cinVectorLevel();
    if (level == 2) return cinUnpackWordsAvx2(source, destination, length);
    if (level == 1) return cinUnpackWordsSsse3(source, destination, length);
    return 0;
}

int32_t cinPackTriplesFast(uint8_t *destination, const uint8_t *source, int32_t length)
{
    if (length < 16) return 0;
    const int32_t level = cinVectorLevel();
    if (level == 2) return cinPackTriplesAvx2(destination, source, length);
    if (level == 1) return cinPackTriplesSsse3(destination, source, length);
    return 0;
}

uint32_t cinInterleaveFast(uint8_t *row, const uint8_t *channel1, const uint8_t *channel2,
                          const uint8_t *channel3, uint32_t count)
{
    if (count < 16 || cinVectorLevel() < 1) return 0;
    return cinInterleaveSsse3(row, channel1, channel2, channel3, count);
}

#endif
