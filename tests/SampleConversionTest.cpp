// Packed 10-bit words to 8-bit samples and back, byte for byte.
#include <gtest/gtest.h>

#include <vector>

#include "Common/Io/CinIo.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct UnpackCase {
    Bytes word, triple;
};

TEST(SampleConversion, UnpacksWordsToTopEightBits)
{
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
    cinUnpackWords(words.data(), out.data(), 8);
    EXPECT_EQ(out, (Bytes{0xFF, 0x80, 0x55, 0xAF, 0x4B, 0x10, 0xEE, 0xEE, 0xEE}));

    for (int32_t length : {0, -1, -4, INT32_MIN}) {
        Bytes untouched(8, 0xEE);
        EXPECT_EQ(cinUnpackWords(words.data(), untouched.data(), length), RC_SUCCESS);
        EXPECT_EQ(cinPackTriples(untouched.data(), words.data(), length), RC_SUCCESS);
        EXPECT_EQ(untouched, Bytes(8, 0xEE));
    }

    const Bytes triples = {1, 2, 3, 4, 5, 6};
    Bytes packed(12, 0xEE);
    cinPackTriples(packed.data(), triples.data(), 6);
    EXPECT_EQ(Bytes(packed.begin() + 8, packed.end()), Bytes(4, 0xEE));
}

TEST(SampleConversion, ConvertsAMillionWordsInOneCall)
{
    const int32_t length = 4000000;
    Bytes words((size_t)length);
    for (size_t i = 0; i < words.size(); ++i) words[i] = (uint8_t)(i * 31 + 7);
    Bytes out(3000000 + 1, 0xEE);
    cinUnpackWords(words.data(), out.data(), length);
    EXPECT_EQ(out.back(), 0xEE);
    const size_t last = 999999;
    const uint8_t *p = &words[4 * last];
    EXPECT_EQ(out[3 * last], p[0]);
    EXPECT_EQ(out[3 * last + 1], (uint8_t)((p[1] << 2) | (p[2] >> 6)));
    EXPECT_EQ(out[3 * last + 2], (uint8_t)((p[2] << 4) | (p[3] >> 4)));
}

} // namespace
