// Conversion between packed 10-bit words and 8-bit samples. A packed word is
// big-endian with three samples in bits 31-22, 21-12 and 11-2 and two fill
// bits. Going down keeps the top 8 bits of each sample; going up shifts left
// by two. The two directions use opposite sample orders: unpacking puts the
// word's first sample in byte 0, packing takes it from byte 2.
//
// The scalar forms below are the reference. On x86-64 the vector kernels of
// CinSamplesSimd.cpp convert the bulk of a buffer and the reference the few
// words or triples left at its end; elsewhere the reference does it all.
#include <stddef.h>

#include "Common/Io/CinSamples.h"
#include "host/HostRecords.h"

int32_t cinUnpackWordsScalar(const uint8_t *source, uint8_t *destination, int32_t length)
{
    // Only whole words are converted; a length of 0 or less converts nothing.
    for (int32_t offset = 0; length - offset >= 4; offset += 4) {
        const uint8_t *p = source + offset;
        destination[0] = p[0];
        destination[1] = (uint8_t)((p[1] << 2) | (p[2] >> 6));
        destination[2] = (uint8_t)((p[2] << 4) | (p[3] >> 4));
        destination += 3;
    }
    return RC_SUCCESS;
}

int32_t cinPackTriplesScalar(uint8_t *destination, const uint8_t *source, int32_t length)
{
    for (int32_t offset = 0; length - offset >= 3; offset += 3) {
        const uint8_t *t = source + offset;
        destination[0] = t[2];
        destination[1] = (uint8_t)(t[1] >> 2);
        destination[2] = (uint8_t)((t[1] << 6) | (t[0] >> 4));
        destination[3] = (uint8_t)(t[0] << 4);
        destination += 4;
    }
    return RC_SUCCESS;
}

int32_t cinUnpackWords(const uint8_t *source, uint8_t *destination, int32_t length)
{
    int32_t words = 0;
#if defined(__x86_64__)
    words = cinUnpackWordsFast(source, destination, length);
#endif
    const size_t done = (size_t)words;
    return cinUnpackWordsScalar(source + 4 * done, destination + 3 * done, length - 4 * words);
}

int32_t cinPackTriples(uint8_t *destination, const uint8_t *source, int32_t length)
{
    int32_t triples = 0;
#if defined(__x86_64__)
    triples = cinPackTriplesFast(destination, source, length);
#endif
    const size_t done = (size_t)triples;
    return cinPackTriplesScalar(destination + 4 * done, source + 3 * done, length - 3 * triples);
}

void cinInterleaveChannelsScalar(uint8_t *row, const uint8_t *channel1, const uint8_t *channel2,
                                 const uint8_t *channel3, uint32_t count)
{
    for (uint32_t k = 0; k < count; ++k) {
        row[3 * (size_t)k] = channel1[k];
        row[3 * (size_t)k + 1] = channel2[k];
        row[3 * (size_t)k + 2] = channel3[k];
    }
}

void cinInterleaveChannels(uint8_t *row, const uint8_t *channel1, const uint8_t *channel2,
                           const uint8_t *channel3, uint32_t count)
{
    uint32_t done = 0;
#if defined(__x86_64__)
    done = cinInterleaveFast(row, channel1, channel2, channel3, count);
#endif
    cinInterleaveChannelsScalar(row + 3 * (size_t)done, channel1 + done, channel2 + done, channel3 + done,
                                count - done);
}
