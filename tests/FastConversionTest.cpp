// The vector conversions against the scalar reference: every length from
// below zero to a few hundred bytes, at unaligned source and destination
// starts, with the bytes after the converted length left untouched. The
// source sits at the very end of its own allocation, so a sanitizer build
// also catches any read at or past the length.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/Io/CinSamples.h"
#include "host/HostRecords.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Convert = int32_t (*)(uint8_t *destination, const uint8_t *source, int32_t length);

// Every form under test as "destination, source, length" with the full
// contract: the kernels convert a leading part and the reference the rest.
struct Form {
    std::string name;
    bool unpack;
    Convert run;
};

int32_t unpackPublic(uint8_t *d, const uint8_t *s, int32_t n) { return cinUnpackWords(s, d, n); }
int32_t packPublic(uint8_t *d, const uint8_t *s, int32_t n) { return cinPackTriples(d, s, n); }

#if defined(__x86_64__)
template <int32_t (*Kernel)(const uint8_t *, uint8_t *, int32_t)>
int32_t unpackKernel(uint8_t *d, const uint8_t *s, int32_t n)
{
    const int32_t words = Kernel(s, d, n);
    if (words < 0 || (n > 0 && words > n / 4) || (n <= 0 && words != 0)) return -100;
    return cinUnpackWordsScalar(s + 4 * (size_t)words, d + 3 * (size_t)words, n - 4 * words);
}

template <int32_t (*Kernel)(uint8_t *, const uint8_t *, int32_t)>
int32_t packKernel(uint8_t *d, const uint8_t *s, int32_t n)
{
    const int32_t triples = Kernel(d, s, n);
    if (triples < 0 || (n > 0 && triples > n / 3) || (n <= 0 && triples != 0)) return -100;
    return cinPackTriplesScalar(d + 4 * (size_t)triples, s + 3 * (size_t)triples, n - 3 * triples);
}
#endif

std::vector<Form> forms()
{
    std::vector<Form> out = {{"cinUnpackWords", true, unpackPublic}, {"cinPackTriples", false, packPublic}};
#if defined(__x86_64__)
    const int32_t level = cinVectorLevel();
    if (level >= 1) {
        out.push_back({"cinUnpackWordsSsse3", true, unpackKernel<cinUnpackWordsSsse3>});
        out.push_back({"cinPackTriplesSsse3", false, packKernel<cinPackTriplesSsse3>});
    }
    if (level >= 2) {
        out.push_back({"cinUnpackWordsAvx2", true, unpackKernel<cinUnpackWordsAvx2>});
        out.push_back({"cinPackTriplesAvx2", false, packKernel<cinPackTriplesAvx2>});
    }
#endif
    return out;
}

Bytes noise(size_t n, uint32_t seed)
{
    Bytes out(n);
    for (auto &b : out) {
        seed = seed * 1664525u + 1013904223u;
        b = (uint8_t)(seed >> 24);
    }
    return out;
}

// Destination bytes a length fills: 3 per whole word, 4 per whole triple.
size_t outputBytes(bool unpack, int32_t length)
{
    if (length <= 0) return 0;
    return unpack ? 3 * (size_t)(length / 4) : 4 * (size_t)(length / 3);
}

// Runs one form and the reference on the same input, each into a buffer
// with a guard band, and compares the whole buffers.
void expectSameAsReference(const Form &f, int32_t length, size_t sourceStart, size_t destinationStart)
{
    const size_t n = length > 0 ? (size_t)length : 0;
    const size_t end = sourceStart + n;
    std::unique_ptr<uint8_t[]> source(new uint8_t[end > 0 ? end : 1]);
    const Bytes input = noise(n, (uint32_t)length * 7919u + (uint32_t)sourceStart);
    if (n) std::memcpy(source.get() + sourceStart, input.data(), n);

    const size_t size = destinationStart + outputBytes(f.unpack, length) + 64;
    Bytes expected(size, 0xEE), actual(size, 0xEE);
    const uint8_t *from = source.get() + sourceStart;
    if (f.unpack)
        cinUnpackWordsScalar(from, expected.data() + destinationStart, length);
    else
        cinPackTriplesScalar(expected.data() + destinationStart, from, length);

    ASSERT_EQ(f.run(actual.data() + destinationStart, from, length), RC_SUCCESS)
        << f.name << " length " << length;
    ASSERT_EQ(actual, expected) << f.name << " length " << length << " source start " << sourceStart
                                << " destination start " << destinationStart;
}

TEST(FastConversion, MatchesTheReferenceAtEveryLengthAndStart)
{
    for (const Form &f : forms())
        for (int32_t length = -9; length <= 400; ++length)
            for (size_t sourceStart : {0, 1, 3})
                for (size_t destinationStart : {0, 2, 5}) expectSameAsReference(f, length, sourceStart, destinationStart);
}

TEST(FastConversion, MatchesTheReferenceOnLongBuffersAndExtremeLengths)
{
    for (const Form &f : forms()) {
        for (int32_t length : {4096, 4097, 4098, 4099, 12288, 65536 + 7, 3 * 4096 * 4 + 1})
            for (size_t start : {0, 7}) expectSameAsReference(f, length, start, 31 - start);
        for (int32_t length : {INT32_MIN, INT32_MIN + 1, -1000000})
            expectSameAsReference(f, length, 0, 0);
    }
}

// Buffers long enough for the stores that bypass the caches: the destination
// is brought to a boundary first (for packing only from a 4-byte aligned
// start; start 1 takes the ordinary path), and the tail after the streamed
// part is converted as usual.
TEST(FastConversion, MatchesTheReferenceWhenStoringPastTheCaches)
{
    for (const Form &f : forms())
        for (auto [sourceStart, destinationStart] : {std::pair<size_t, size_t>{0, 4}, {7, 1}})
            expectSameAsReference(f, CIN_STREAM_MIN_LENGTH + 7, sourceStart, destinationStart);
}

TEST(FastConversion, InterleavesChannelsLikeTheReference)
{
    // Channel rows at odd starts, a row that starts unaligned, and guard
    // bytes after the 3 x count bytes that must stay untouched.
    const Bytes channels = noise(3 * 300 + 16, 99);
    for (uint32_t count = 0; count <= 300; ++count)
        for (size_t start : {0, 1, 7}) {
            const uint8_t *c1 = channels.data() + start;
            const uint8_t *c2 = c1 + count + 1;
            const uint8_t *c3 = c2 + count + 2;
            Bytes expected(start + 3 * (size_t)count + 40, 0xEE), actual(expected);
            cinInterleaveChannelsScalar(expected.data() + start, c1, c2, c3, count);
            cinInterleaveChannels(actual.data() + start, c1, c2, c3, count);
            ASSERT_EQ(actual, expected) << "count " << count << " start " << start;
            if (count) {
                EXPECT_EQ(expected[start + 3 * (size_t)count - 1], c3[count - 1]);
            }
        }
}

TEST(FastConversion, ReferenceKeepsTheTopEightBitsOfEverySample)
{
    // Every 10-bit value in each of the three positions, with all four fill
    // patterns: the reference itself against the arithmetic of the word.
    Bytes words, expected;
    for (uint32_t v = 0; v < 1024; ++v)
        for (uint32_t fill = 0; fill < 4; ++fill) {
            const uint32_t w = (v << 22) | (((v * 5) & 1023u) << 12) | (((v * 11) & 1023u) << 2) | fill;
            for (int shift : {24, 16, 8, 0}) words.push_back((uint8_t)(w >> shift));
            for (int sample : {22, 12, 2}) expected.push_back((uint8_t)(((w >> sample) & 1023u) >> 2));
        }
    for (const Form &f : forms()) {
        if (!f.unpack) continue;
        Bytes out(expected.size());
        f.run(out.data(), words.data(), (int32_t)words.size());
        EXPECT_EQ(out, expected) << f.name;
    }
}

} // namespace
