// Packed 10-bit words to 8-bit samples and back, byte for byte.
#include <gtest/gtest.h>

#include <vector>

#include "Common/Io/CinSamples.h"
#include "host/HostRecords.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One packed word as its four bytes, highest first, beside three 8-bit samples. The word holds
// three 10-bit samples from the top down and two fill bits at the bottom. The unpack test goes
// from word to triple, the pack test from triple to word.
struct UnpackCase {
    Bytes word, triple;
};

TEST(SampleConversion, UnpacksWordsToTopEightBits)
{
    // The low two bits of a sample are dropped, not rounded: 700 / 4 = 175 = 0xAF, and 683 / 4 =
    // 170 = 0xAA.
    const UnpackCase cases[] = {
        {{0xFF, 0xE0, 0x05, 0x54}, {0xFF, 0x80, 0x55}}, // 1023, 512, 341
        {{0xAF, 0x12, 0xC1, 0x02}, {0xAF, 0x4B, 0x10}}, // 700, 300, 64, fill 2: truncated
        {{0x00, 0x4F, 0x0A, 0xAF}, {0x00, 0x3C, 0xAA}}, // 1, 240, 683, fill 3
        {{0x56, 0x0D, 0x01, 0x20}, {0x56, 0x34, 0x12}},
    };
    for (const auto &c : cases) {
        Bytes out(3, 0xEE);
        EXPECT_EQ(cinUnpackWords(c.word.data(), out.data(), 4), RC_SUCCESS);
        EXPECT_EQ(out, c.triple);
    }
}

TEST(SampleConversion, PacksTriplesInOppositeOrder)
{
    // The last byte of the triple lands in the top sample, each byte times 4 with zero fill: 200
    // << 22 | 400 << 12 | 800 << 2 = 0x32190C80.
    const UnpackCase cases[] = {
        {{0x32, 0x19, 0x0C, 0x80}, {0xC8, 0x64, 0x32}}, // 200,100,50 -> samples 200,400,800
        {{0x01, 0x20, 0x0F, 0xF0}, {0xFF, 0x80, 0x01}}, // samples 4, 512, 1020
        {{0x56, 0x0D, 0x01, 0x20}, {0x12, 0x34, 0x56}},
    };
    for (const auto &c : cases) {
        Bytes out(4, 0xEE);
        EXPECT_EQ(cinPackTriples(out.data(), c.triple.data(), 3), RC_SUCCESS);
        EXPECT_EQ(out, c.word);
        // Packing (x, y, z) and unpacking the word gives (z, y, x).
        Bytes back(3);
        cinUnpackWords(out.data(), back.data(), 4);
        EXPECT_EQ(back, (Bytes{c.triple[2], c.triple[1], c.triple[0]}));
    }
}

TEST(SampleConversion, WritesNothingBeyondTheConvertedLength)
{
    const Bytes words = {0xFF, 0xE0, 0x05, 0x54, 0xAF, 0x12, 0xC1, 0x02, 0x11, 0x22, 0x33, 0x44};
    Bytes out(9, 0xEE);
    // The length counts source bytes: 8 make two words and so 6 output bytes, though a third word
    // lies ready in the input.
    cinUnpackWords(words.data(), out.data(), 8);
    EXPECT_EQ(out, (Bytes{0xFF, 0x80, 0x55, 0xAF, 0x4B, 0x10, 0xEE, 0xEE, 0xEE}));

    // Zero and negative lengths succeed as empty conversions.
    for (int32_t length : {0, -1, -4, INT32_MIN}) {
        Bytes untouched(8, 0xEE);
        EXPECT_EQ(cinUnpackWords(words.data(), untouched.data(), length), RC_SUCCESS);
        EXPECT_EQ(cinPackTriples(untouched.data(), words.data(), length), RC_SUCCESS);
        EXPECT_EQ(untouched, Bytes(8, 0xEE));
    }

    const Bytes triples = {1, 2, 3, 4, 5, 6};
    Bytes packed(12, 0xEE);
    // Here the source bytes are triples, so 6 of them fill 8 bytes and the last 4 keep their 0xEE.
    cinPackTriples(packed.data(), triples.data(), 6);
    EXPECT_EQ(Bytes(packed.begin() + 8, packed.end()), Bytes(4, 0xEE));
}

TEST(SampleConversion, ConvertsAMillionWordsInOneCall)
{
    // Each word is built from three chosen 10-bit samples and fill bits; each
    // must come out as the samples' top 8 bits, and nothing past them.
    const size_t count = 1000000;
    Bytes words(4 * count), expected(3 * count);
    for (size_t n = 0; n < count; ++n) {
        const uint32_t samples[3] = {(uint32_t)(n % 1024), (uint32_t)((n * 7 + 300) % 1024),
                                     (uint32_t)((n / 1024 + 5 * n) % 1024)};
        const uint32_t word = samples[0] << 22 | samples[1] << 12 | samples[2] << 2 | (uint32_t)(n & 3);
        for (size_t b = 0; b < 4; ++b) words[4 * n + b] = (uint8_t)(word >> (24 - 8 * b));
        for (size_t c = 0; c < 3; ++c) expected[3 * n + c] = (uint8_t)(samples[c] / 4);
    }
    // One byte more than needed, to catch a write past the last triple.
    Bytes out(3 * count + 1, 0xEE);
    EXPECT_EQ(cinUnpackWords(words.data(), out.data(), (int32_t)words.size()), RC_SUCCESS);
    EXPECT_EQ(out.back(), 0xEE);
    out.pop_back();
    EXPECT_TRUE(out == expected);
}

} // namespace
