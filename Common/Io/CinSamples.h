/* The two sample conversions in their two forms: the scalar reference, which
 * the portable builds run and which any faster form must match byte for byte,
 * and the vector kernels of x86-64, chosen at run time from what the
 * processor reports. cinUnpackWords and cinPackTriples run the
 * fastest kernel the processor has over the bulk of a buffer and the
 * reference over what is left; cinInterleaveChannels, which the image reader
 * uses to turn channel rows into pixels, does the same. */
#ifndef COMMON_IO_CINSAMPLES_H
#define COMMON_IO_CINSAMPLES_H

#include <stdint.h>

/* Each whole 4-byte word of the length bytes at source becomes three 8-bit
 * samples at destination (unpacking), or each whole triple one word
 * (packing); CinSamples.cpp gives the bit layout. Both return RC_SUCCESS. */
int32_t cinUnpackWords(const uint8_t *source, uint8_t *destination, int32_t length);
int32_t cinPackTriples(uint8_t *destination, const uint8_t *source, int32_t length);

/* Same arguments and results as cinUnpackWords and cinPackTriples. */
int32_t cinUnpackWordsScalar(const uint8_t *source, uint8_t *destination, int32_t length);
int32_t cinPackTriplesScalar(uint8_t *destination, const uint8_t *source, int32_t length);

/* Weaves count bytes of each of three channel rows into count triples in row:
 * row byte 3k + n - 1 is byte k of channel n. No buffer overlaps another. */
void cinInterleaveChannels(uint8_t *row, const uint8_t *channel1, const uint8_t *channel2,
                           const uint8_t *channel3, uint32_t count);
void cinInterleaveChannelsScalar(uint8_t *row, const uint8_t *channel1, const uint8_t *channel2,
                                 const uint8_t *channel3, uint32_t count);

/* Lengths from which the x86-64 kernels store past the caches: a buffer
 * this long outgrows them. The rows of the image reader and writer stay far
 * below it; the channel-interleaved load unpacks its whole image in one call,
 * so images of 16 MiB and more take that path. */
#define CIN_STREAM_MIN_LENGTH (16 << 20)

#if defined(__x86_64__)
/* Each kernel converts a leading part of the buffer and returns how many words
 * (unpacking) or triples (packing) it converted, leaving the rest to the
 * reference. None reads a byte at or past length, none writes past the
 * 3 x length / 4 (unpacking) or 4 x length / 3 (packing) bytes that the whole
 * length gives, and a length below one block converts nothing. The Avx2 and
 * Ssse3 kernels may only be called on a processor that has those
 * instructions; the Fast ones check, on every call. */
int32_t cinUnpackWordsSsse3(const uint8_t *source, uint8_t *destination, int32_t length);
int32_t cinUnpackWordsAvx2(const uint8_t *source, uint8_t *destination, int32_t length);
int32_t cinUnpackWordsFast(const uint8_t *source, uint8_t *destination, int32_t length);
int32_t cinPackTriplesSsse3(uint8_t *destination, const uint8_t *source, int32_t length);
int32_t cinPackTriplesAvx2(uint8_t *destination, const uint8_t *source, int32_t length);
int32_t cinPackTriplesFast(uint8_t *destination, const uint8_t *source, int32_t length);
/* Interleaving: the count of pixels woven, a multiple of 16. */
uint32_t cinInterleaveSsse3(uint8_t *row, const uint8_t *channel1, const uint8_t *channel2,
                            const uint8_t *channel3, uint32_t count);
uint32_t cinInterleaveFast(uint8_t *row, const uint8_t *channel1, const uint8_t *channel2,
                           const uint8_t *channel3, uint32_t count);

/* What the processor offers the kernels: 2 for AVX2, 1 for SSSE3, 0 for neither. */
int32_t cinVectorLevel(void);
#endif

#endif
