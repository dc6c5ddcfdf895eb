// The PNG writer: the vector filters against the plain reference, and
// pictures of every shape written with each compression, slice size and
// thread count, read back (through libpng, or the system's codecs on
// Windows) to the same pixels, their image data one whole zlib stream, their
// bytes the same on any number of threads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "cinhost/images/ImageFiles.h"
#include "cinhost/images/PngFilter.h"
#include "cinhost/images/PngHuffman.h"
#include "cinhost/images/PngStream.h"
#include "cinhost/messages/Failure.h"
#include "cinhost/platform/Platform.h"
#include "host/HostRecords.h"

namespace cinhost {
namespace {

enum class Content { Noise, Flat, Ramp, Tiles, Mixed, Steps };

Image picture(uint32_t width, uint32_t height, Content content, uint32_t seed = 1)
{
    Image image;
    image.width = width;
    image.height = height;
    image.rgb.allocate(image.rowBytes() * height);
    std::mt19937 random(seed);
    std::vector<uint8_t> tile(48);
    for (uint8_t &v : tile) v = (uint8_t)random();
    for (size_t y = 0; y < height; ++y) {
        uint8_t *row = image.row(y);
        // The tile moves along by a random step from row to row: whatever
        // the filter, the residuals repeat every 48 bytes, and only
        // matches find that.
        const size_t shift = random() % 48;
        for (size_t i = 0; i < image.rowBytes(); ++i) {
            switch (content) {
            case Content::Noise: row[i] = (uint8_t)random(); break;
            case Content::Flat: row[i] = 200; break;
            case Content::Ramp: row[i] = (uint8_t)(i / 3 + y * 2 + (random() & 3)); break;
            case Content::Tiles: row[i] = tile[(i + shift) % tile.size()]; break;
            // A noisy ramp in steps of 8: short runs of equal residuals
            // all through, which cost more as matches than as literals.
            case Content::Steps: row[i] = (uint8_t)((i / 3 + y * 2 + (random() & 15)) & ~7u); break;
            case Content::Mixed:
                row[i] = i < image.rowBytes() / 3 ? (uint8_t)random() : i < 2 * image.rowBytes() / 3 ? 0 : tile[i % 48];
                break;
            }
        }
    }
    return image;
}

// The file's bytes as written to a stream.
std::vector<uint8_t> written(const Image &image, const PngWriteOptions &options)
{
    std::FILE *stream = std::tmpfile();
    writePng(stream, image, "test.png", options);
    std::vector<uint8_t> bytes((size_t)std::ftell(stream));
    std::rewind(stream);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), stream), bytes.size());
    std::fclose(stream);
    return bytes;
}

uint32_t bigEndian(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The IDAT chunks' data, joined: the image's zlib stream.
std::vector<uint8_t> imageData(const std::vector<uint8_t> &file)
{
    std::vector<uint8_t> data;
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = bigEndian(&file[at]);
        if (std::memcmp(&file[at + 4], "IDAT", 4) == 0) data.insert(data.end(), &file[at + 8], &file[at + 8 + length]);
        at += 12 + length;
    }
    return data;
}

std::string pathFor(const std::string &name)
{
    return testing::TempDir() + "cinhost-png-" + std::to_string(currentProcessId()) + "-" + name;
}

// The picture that the PNG reader reads back from the file.
Image readBack(const std::vector<uint8_t> &file)
{
    const std::string path = pathFor("read.png");
    std::FILE *out = std::fopen(path.c_str(), "wb");
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);
    Image image;
    {
        PinnedInput input(path);
        image = readPng(input);
    }
    std::remove(path.c_str());
    return image;
}

// The Paeth predictor as the format defines it.
int paethOf(int a, int b, int c)
{
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

TEST(PngFilter, VectorCodeChoosesAndFiltersAsTheReference)
{
    std::mt19937 random(7);
    // Widths for the vector steps of 32 and 16 bytes, and the plain tail.
    for (size_t pixels : {1, 2, 5, 6, 7, 11, 16, 21, 22, 33, 64, 65, 1366}) {
        const size_t bytes = 3 * pixels;
        for (int kind = 0; kind < 6; ++kind) {
            std::vector<uint8_t> row(bytes), above(bytes), fast(bytes + 1), reference(bytes + 1);
            std::vector<uint8_t> scratch(pngFilterScratchBytes(bytes));
            for (size_t i = 0; i < bytes; ++i) {
                // noise; a ramp; extremes; a row like the one above; flat;
                // noise above, and below it what Paeth predicts but for a
                // step of 0 or 1 (on long rows Paeth wins, so that its every
                // byte is compared)
                const uint8_t v = (uint8_t)random();
                above[i] = kind == 3 ? (uint8_t)(128 + (v & 7) + (v >> 6)) : kind == 2 ? (v & 1 ? 0 : 255) : (uint8_t)(v * 3);
                const int a = i >= 3 ? row[i - 3] : 0, c = i >= 3 ? above[i - 3] : 0;
                row[i] = kind == 0   ? v
                         : kind == 1 ? (uint8_t)(i * 5 + (v & 3))
                         : kind == 2 ? (uint8_t)~above[i]
                         : kind == 3 ? (uint8_t)(128 + (v & 7))
                         : kind == 4 ? 9
                                     : (uint8_t)(paethOf(a, above[i], c) + (v & 1));
            }
            filterRowAdaptive(row.data(), above.data(), bytes, fast.data(), scratch.data());
            filterRowReference(row.data(), above.data(), bytes, reference.data());
            EXPECT_EQ(fast, reference) << pixels << " pixels, kind " << kind;
        }
    }
}

// The residual of filter k (0 to 4, as the format numbers them) at byte i
// of a row of 3-byte pixels, from the format's definitions.
uint8_t residualOf(int k, const std::vector<uint8_t> &row, const std::vector<uint8_t> &above, size_t i)
{
    const int x = row[i], a = i >= 3 ? row[i - 3] : 0, b = above[i], c = i >= 3 ? above[i - 3] : 0;
    const int predicted[] = {0, a, b, (a + b) / 2, paethOf(a, b, c)};
    return (uint8_t)(x - predicted[k]);
}

// Each row is filtered with the filter whose residuals, read as signed
// bytes, have the smallest sum of magnitudes (the first such on a tie):
// worked out here filter by filter, apart from the writer's code.
TEST(PngFilter, TheChosenFilterHasTheSmallestSumOfMagnitudes)
{
    std::mt19937 random(11);
    for (size_t pixels : {1, 7, 22, 65, 700}) {
        const size_t bytes = 3 * pixels;
        // rows that suit each filter in turn: noise (None), a ramp along
        // the row (Sub), the row above again (Up), the mean of left and
        // above (Average), a gradient both ways (Paeth), and grain
        for (int kind = 0; kind < 6; ++kind) {
            std::vector<uint8_t> row(bytes), above(bytes), out(bytes + 1), scratch(pngFilterScratchBytes(bytes));
            for (size_t i = 0; i < bytes; ++i) above[i] = (uint8_t)(random() % 200 + (kind == 4 ? i / 3 : 0));
            for (size_t i = 0; i < bytes; ++i) {
                const uint8_t noise = (uint8_t)(random() & 3);
                const int a = i >= 3 ? row[i - 3] : 0;
                row[i] = kind == 0   ? (uint8_t)(random() | 0x80)
                         : kind == 1 ? (uint8_t)(i * 7 + noise)
                         : kind == 2 ? (uint8_t)(above[i] + noise)
                         : kind == 3 ? (uint8_t)((a + above[i]) / 2 + noise)
                         : kind == 4 ? (uint8_t)(above[i] + (i >= 3 ? row[i - 3] - above[i - 3] : 0) + noise)
                                     : (uint8_t)(120 + (int)(random() % 13) - 6);
            }
            uint64_t sums[kPngFilterCount] = {};
            for (int k = 0; k < kPngFilterCount; ++k)
                for (size_t i = 0; i < bytes; ++i) {
                    const uint8_t r = residualOf(k, row, above, i);
                    sums[k] += r < 128 ? r : 256 - r;
                }
            const int best = (int)(std::min_element(sums, sums + kPngFilterCount) - sums);
            filterRowAdaptive(row.data(), above.data(), bytes, out.data(), scratch.data());
            SCOPED_TRACE(testing::Message() << pixels << " pixels, kind " << kind << ", sums " << sums[0] << " "
                                            << sums[1] << " " << sums[2] << " " << sums[3] << " " << sums[4]);
            ASSERT_EQ(out[0], best);
            for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(out[1 + i], residualOf(best, row, above, i)) << i;
        }
    }
}

// Raw deflate data inflated by zlib, or nothing when zlib refuses it or
// finds no final block.
std::vector<uint8_t> rawInflated(const std::vector<uint8_t> &stream, size_t expected)
{
    z_stream inflater{};
    std::vector<uint8_t> out(expected + 1);
    if (inflateInit2(&inflater, -15) != Z_OK) return {};
    inflater.next_in = const_cast<uint8_t *>(stream.data());
    inflater.avail_in = (uInt)stream.size();
    inflater.next_out = out.data();
    inflater.avail_out = (uInt)out.size();
    const int result = inflate(&inflater, Z_FINISH);
    const bool whole = result == Z_STREAM_END && inflater.avail_in == 0;
    out.resize(inflater.total_out);
    inflateEnd(&inflater);
    return whole ? out : std::vector<uint8_t>{};
}

TEST(PngHuffman, BlocksOfEveryKindInflateToTheBytesAndSlicesJoin)
{
    std::mt19937 random(11);
    auto bytesOf = [&](size_t size, int kind) {
        std::vector<uint8_t> bytes(size);
        // For kind 4, byte k comes F(k) times, F the Fibonacci numbers: a
        // Huffman tree deeper than deflate's 15 bits.
        size_t left = 1, fibonacci[2] = {1, 1};
        uint8_t value = 0;
        for (size_t i = 0; i < size; ++i) {
            const uint8_t v = (uint8_t)random();
            switch (kind) {
            case 0: bytes[i] = v; break;                // noise: stored
            case 1: bytes[i] = 7; break;                // one value
            case 2: bytes[i] = v & 1 ? 0 : 255; break;  // two values
            case 3: bytes[i] = (uint8_t)(113 + (v & 15) + (v >> 4 & 15)); break;  // residuals of grain
            default:
                if (left == 0) {
                    ++value;
                    left = fibonacci[0] + fibonacci[1];
                    fibonacci[0] = fibonacci[1];
                    fibonacci[1] = left;
                }
                bytes[i] = value;
                --left;
                break;
            }
        }
        return bytes;
    };
    // One byte; short; across the stored block's and the coded block's sizes.
    for (size_t size : {size_t(1), size_t(100), size_t(65535), size_t(65536), size_t(131072), size_t(300001)}) {
        for (int kind = 0; kind < 5; ++kind) {
            SCOPED_TRACE(std::to_string(size) + " bytes, kind " + std::to_string(kind));
            const std::vector<uint8_t> first = bytesOf(size, kind), second = bytesOf(size / 2 + 1, 3);
            std::vector<uint8_t> stream(huffmanOnlyBound(first.size()) + huffmanOnlyBound(second.size()));
            const size_t head = huffmanOnlyDeflate(first.data(), first.size(), false, stream.data());
            ASSERT_LE(head, huffmanOnlyBound(first.size()));
            // A slice that more follow ends as a sync flush leaves it.
            ASSERT_GE(head, 4u);
            EXPECT_EQ(std::vector<uint8_t>(stream.begin() + (ptrdiff_t)head - 4, stream.begin() + (ptrdiff_t)head),
                      (std::vector<uint8_t>{0x00, 0x00, 0xFF, 0xFF}));
            const size_t tail = huffmanOnlyDeflate(second.data(), second.size(), true, stream.data() + head);
            ASSERT_LE(tail, huffmanOnlyBound(second.size()));
            stream.resize(head + tail);
            std::vector<uint8_t> both = first;
            both.insert(both.end(), second.begin(), second.end());
            EXPECT_EQ(rawInflated(stream, both.size()), both);
            // Never longer than the bytes stored, and short where they repeat.
            EXPECT_LE(head, first.size() + 5 * (first.size() / 65535 + 2) + 8);
            if (kind == 1 || kind == 2) {
                EXPECT_LT(head, first.size() / 4 + 64);
            }
        }
    }
}

struct Shape {
    uint32_t width, height;
    Content content;
};

TEST(PngWriter, EveryShapeReadsBackWithEachCompressionSliceSizeAndThreadCount)
{
    const Shape shapes[] = {{1, 1, Content::Noise},   {1, 300, Content::Ramp},  {300, 1, Content::Mixed},
                            {5, 7, Content::Noise},   {33, 40, Content::Mixed}, {1025, 9, Content::Tiles},
                            {4099, 3, Content::Ramp}, {64, 64, Content::Flat},  {200, 150, Content::Mixed},
                            {300, 100, Content::Steps}};
    for (const Shape &shape : shapes) {
        const Image image = picture(shape.width, shape.height, shape.content);
        for (PngCompression compression : {PngCompression::Fast, PngCompression::Default, PngCompression::Small}) {
            // One row a slice, a few rows a slice, the writer's own size.
            for (size_t sliceBytes : {size_t(1), size_t(2000), size_t(0)}) {
                const std::vector<uint8_t> one = written(image, {compression, 1, sliceBytes});
                const std::vector<uint8_t> many = written(image, {compression, 5, sliceBytes});
                SCOPED_TRACE(std::to_string(shape.width) + " x " + std::to_string(shape.height) + ", " +
                             pngCompressionName(compression) + ", slices of " + std::to_string(sliceBytes));
                EXPECT_EQ(one, many);
                // One zlib stream, whole, its checksum right, of every row.
                const std::vector<uint8_t> stream = imageData(one);
                std::vector<uint8_t> rows(image.height * (image.rowBytes() + 1) + 1);
                uLongf size = (uLongf)rows.size();
                ASSERT_EQ(uncompress(rows.data(), &size, stream.data(), (uLong)stream.size()), Z_OK);
                EXPECT_EQ(size, rows.size() - 1);
                const Image back = readBack(one);
                ASSERT_EQ(back.width, image.width);
                ASSERT_EQ(back.height, image.height);
                EXPECT_EQ(std::memcmp(back.rgb.data(), image.rgb.data(), image.rgb.size()), 0);
            }
        }
    }
}

TEST(PngWriter, SmallIsNeverLargerAndFindsRepeatsThatTheDefaultLeaves)
{
    for (Content content : {Content::Noise, Content::Flat, Content::Ramp, Content::Tiles, Content::Mixed, Content::Steps}) {
        const Image image = picture(700, 90, content);
        const size_t usual = written(image, {PngCompression::Default, 4, 20000}).size();
        const size_t small = written(image, {PngCompression::Small, 4, 20000}).size();
        EXPECT_LE(small, usual);
        // A repeated tile is matches all through: libdeflate's slices,
        // joined to each other, win by far.
        if (content == Content::Tiles) {
            EXPECT_LT(small, usual / 4);
        }
    }
}

// The zlib stream of the picture through a writer that takes a moment over
// each piece, so that finished slices pile up behind it; with the most
// bytes that waited at once, and the largest piece.
struct SlowlyWritten {
    std::vector<uint8_t> stream;
    size_t peakWaiting = 0, largestPiece = 0;
};

SlowlyWritten slowlyWrittenStream(const Image &image, unsigned threads)
{
    SlowlyWritten out;
    size_t rowsBefore = 0;
    const bool whole = deflatePicture(
        image, {PngCompression::Default, threads, 0},
        [&](const uint8_t *bytes, size_t size, size_t rowsDone) {
            EXPECT_GT(rowsDone, rowsBefore);
            rowsBefore = rowsDone;
            out.stream.insert(out.stream.end(), bytes, bytes + size);
            out.largestPiece = std::max(out.largestPiece, size);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return true;
        },
        &out.peakWaiting);
    EXPECT_TRUE(whole);
    EXPECT_EQ(rowsBefore, image.height);
    return out;
}

TEST(PngWriter, SlicesThatOutgrowTheWaitingLimitComeOutWholeAndInOrder)
{
    // Noise: about 22 MB of slices, past the 16 MiB that may wait for the
    // writer; no thread starts a slice past it, so at most one slice a
    // thread more comes on top.
    const Image image = picture(3000, 2400, Content::Noise);
    constexpr unsigned kThreads = 6;
    const SlowlyWritten slowly = slowlyWrittenStream(image, kThreads);
    const std::vector<uint8_t> &many = slowly.stream;
    EXPECT_GT(many.size(), size_t(20) << 20);
    EXPECT_LE(slowly.peakWaiting, (size_t(16) << 20) + kThreads * slowly.largestPiece);
    EXPECT_EQ(many, slowlyWrittenStream(image, 1).stream);
    std::vector<uint8_t> rows(image.height * (image.rowBytes() + 1));
    uLongf size = (uLongf)rows.size();
    ASSERT_EQ(uncompress(rows.data(), &size, many.data(), (uLong)many.size()), Z_OK);
    EXPECT_EQ(size, rows.size());
}

TEST(PngWriter, AFailedWriteIsReportedForTheFileWhileSlicesAreInFlight)
{
    const Image image = picture(500, 400, Content::Noise);
#ifdef _WIN32
    std::FILE *readOnly = std::fopen("NUL", "rb");
#else
    std::FILE *readOnly = std::fopen("/dev/null", "rb");
#endif
    ASSERT_NE(readOnly, nullptr);
    try {
        writePng(readOnly, image, "out.png", {PngCompression::Default, 4, 10000});
        ADD_FAILURE() << "the write did not fail";
    } catch (const Failure &failure) {
        EXPECT_EQ(failure.file, "out.png");
        EXPECT_EQ(failure.code, RC_FILE_WRITE);
        EXPECT_NE(failure.words.find("cannot write the PNG file"), std::string::npos) << failure.words;
    }
    std::fclose(readOnly);
}

} // namespace
} // namespace cinhost
