// The PNG reader: unfilterRow against the plain reference on rows of every
// pixel size, in and out of place; every kind of PNG, written by libpng
// with every filter, read by the quick reader to the pixels libpng's own
// reading gives; and damaged files, refused (or taken) by readPng, and by
// readPngWhileUsed whose use goes on beside the reading, exactly as by
// libpng's reading, with the same words.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include "cinhost/images/ImageFiles.h"
#include "cinhost/images/PngFilter.h"
#include "cinhost/images/PngRead.h"
#include "cinhost/messages/Failure.h"

namespace cinhost {
namespace {

// Bytes of film grain over a ramp: mostly small steps from byte to byte,
// with now and then a byte anywhere in its range.
std::vector<uint8_t> grainyBytes(size_t size, std::mt19937 &random)
{
    std::vector<uint8_t> bytes(size);
    std::normal_distribution<double> grain(0, 12);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = random() % 16 == 0 ? (uint8_t)random() : (uint8_t)((int)(i / 7 + grain(random)) & 255);
    return bytes;
}

TEST(Unfilter, VectorCodeMatchesReferenceOnEveryPixelSizeAndFilter)
{
    std::mt19937 random(7);
    for (size_t pixelBytes : {1, 2, 3, 4, 6, 8})
        for (size_t pixels : {1, 2, 5, 11, 16, 33, 700})
            for (int filter = 0; filter < kPngFilterCount; ++filter) {
                SCOPED_TRACE("pixel bytes " + std::to_string(pixelBytes) + ", pixels " + std::to_string(pixels) +
                             ", filter " + std::to_string(filter));
                const size_t rowBytes = pixelBytes * pixels;
                const std::vector<uint8_t> residuals = grainyBytes(rowBytes, random), above = grainyBytes(rowBytes, random);
                std::vector<uint8_t> expected(rowBytes);
                unfilterRowReference((PngFilter)filter, residuals.data(), above.data(), expected.data(), rowBytes,
                                     pixelBytes);
                // Out of place, with a guard byte after the row; in place;
                // and out lying 1 and 9 bytes before in, in one buffer.
                std::vector<uint8_t> out(rowBytes + 1, 0xA5);
                unfilterRow((PngFilter)filter, residuals.data(), above.data(), out.data(), rowBytes, pixelBytes);
                EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 1), expected);
                EXPECT_EQ(out.back(), 0xA5) << "a byte past the row was written";
                for (size_t lead : {0, 1, 9}) {
                    std::vector<uint8_t> buffer(lead + rowBytes);
                    std::copy(residuals.begin(), residuals.end(), buffer.begin() + lead);
                    unfilterRow((PngFilter)filter, buffer.data() + lead, above.data(), buffer.data(), rowBytes, pixelBytes);
                    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + rowBytes), expected) << "lead " << lead;
                }
            }
}

// A PNG written by libpng, with the filters it is allowed.
struct PngKind {
    const char *name;
    int colorType;
    int depth;
    bool interlaced = false;
    bool transparency = false; // a tRNS chunk
    int paletteEntries = 256;
};

std::string scratchPath(const std::string &name)
{
    return testing::TempDir() + "png-read-" + std::to_string(getpid()) + "-" + name + ".png";
}

// Writes these bytes as the file at path.
void writeFile(const std::string &path, const std::string &bytes)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    ASSERT_EQ(std::fclose(file), 0);
}

void writeKind(const std::string &path, const PngKind &kind, uint32_t width, uint32_t height, int filters,
               uint32_t seed)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, kind.depth, kind.colorType,
                 kind.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
    std::mt19937 random(seed);
    png_color palette[256];
    for (png_color &entry : palette) entry = {(png_byte)random(), (png_byte)random(), (png_byte)random()};
    if (kind.colorType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, std::min(kind.paletteEntries, 1 << kind.depth));
    if (kind.transparency) {
        png_byte alphas[256];
        for (png_byte &alpha : alphas) alpha = (png_byte)random();
        png_color_16 colour{0, 10, 20, 30, 40};
        png_set_tRNS(png, info, alphas, kind.colorType == PNG_COLOR_TYPE_PALETTE ? 16 : 0, &colour);
    }
    png_write_info(png, info);
    const int channels = kind.colorType == PNG_COLOR_TYPE_RGB         ? 3
                         : kind.colorType == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                         : kind.colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                       : 1;
    const size_t rowBytes = ((size_t)width * channels * kind.depth + 7) / 8;
    const int passes = png_set_interlace_handling(png);
    std::vector<std::vector<uint8_t>> rows;
    for (uint32_t y = 0; y < height; ++y) {
        rows.push_back(grainyBytes(rowBytes, random));
        // Indices within the palette.
        if (kind.colorType == PNG_COLOR_TYPE_PALETTE && kind.depth == 8)
            for (uint8_t &index : rows.back()) index %= kind.paletteEntries;
    }
    for (int pass = 0; pass < passes; ++pass)
        for (uint32_t y = 0; y < height; ++y) png_write_row(png, rows[y].data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    ASSERT_EQ(std::fclose(file), 0);
}

std::vector<uint8_t> pixelsOf(const Image &image)
{
    return std::vector<uint8_t>(image.rgb.data(), image.rgb.data() + image.rgb.size());
}

const PngKind kKinds[] = {
    {"rgb8", PNG_COLOR_TYPE_RGB, 8},
    {"rgb8-trns", PNG_COLOR_TYPE_RGB, 8, false, true},
    {"rgb16", PNG_COLOR_TYPE_RGB, 16},
    {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8},
    {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16},
    {"grey1", PNG_COLOR_TYPE_GRAY, 1},
    {"grey2", PNG_COLOR_TYPE_GRAY, 2},
    {"grey4", PNG_COLOR_TYPE_GRAY, 4},
    {"grey8", PNG_COLOR_TYPE_GRAY, 8},
    {"grey8-trns", PNG_COLOR_TYPE_GRAY, 8, false, true},
    {"grey16", PNG_COLOR_TYPE_GRAY, 16},
    {"grey-alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
    {"grey-alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
    {"palette1", PNG_COLOR_TYPE_PALETTE, 1},
    {"palette2", PNG_COLOR_TYPE_PALETTE, 2},
    {"palette4", PNG_COLOR_TYPE_PALETTE, 4},
    {"palette8", PNG_COLOR_TYPE_PALETTE, 8, false, false, 200},
    {"palette8-trns", PNG_COLOR_TYPE_PALETTE, 8, false, true},
    {"rgb8-interlaced", PNG_COLOR_TYPE_RGB, 8, true},
    {"palette4-interlaced", PNG_COLOR_TYPE_PALETTE, 4, true},
    {"grey16-interlaced", PNG_COLOR_TYPE_GRAY, 16, true},
};

TEST(PngRead, EveryKindReadsToLibpngsPixels)
{
    const int filterSets[] = {PNG_ALL_FILTERS, PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                              PNG_FILTER_PAETH};
    uint32_t seed = 1;
    for (const PngKind &kind : kKinds)
        for (const uint32_t width : {1u, 7u, 61u})
            for (const int filters : filterSets) {
                SCOPED_TRACE(std::string(kind.name) + ", width " + std::to_string(width) + ", filters " +
                             std::to_string(filters));
                const std::string path = scratchPath(kind.name);
                writeKind(path, kind, width, 23, filters, ++seed);
                PinnedInput input(path);
                const Image expected = readPngThroughLibpng(input);
                std::optional<Image> quick = readPngQuickly(input);
                // The quick reader takes every kind but interlaced files.
                ASSERT_EQ(quick.has_value(), !kind.interlaced);
                if (quick) {
                    EXPECT_EQ(quick->width, expected.width);
                    EXPECT_EQ(quick->height, expected.height);
                    EXPECT_EQ(pixelsOf(*quick), pixelsOf(expected));
                }
                EXPECT_EQ(pixelsOf(readPng(input)), pixelsOf(expected));
                std::remove(path.c_str());
            }
}

// Every 16-bit value rounds to 8 bits as libpng rounds it.
TEST(PngRead, SixteenBitSamplesRoundAsLibpngRoundsThem)
{
    const std::string path = scratchPath("all16");
    std::FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
    png_init_io(png, file);
    png_set_IHDR(png, info, 256, 256, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row(512);
    for (int high = 0; high < 256; ++high) {
        for (int low = 0; low < 256; ++low) {
            row[2 * low] = (uint8_t)high;
            row[2 * low + 1] = (uint8_t)low;
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    ASSERT_EQ(std::fclose(file), 0);
    PinnedInput input(path);
    const std::optional<Image> quick = readPngQuickly(input);
    ASSERT_TRUE(quick.has_value());
    EXPECT_EQ(pixelsOf(*quick), pixelsOf(readPngThroughLibpng(input)));
    std::remove(path.c_str());
}

std::string chunk(const std::string &name, const std::string &data);
std::string zlibStream(const std::string &raw);
std::string header(uint32_t width, uint32_t height, int depth, int colorType);

// Grain that repeats every 30001 bytes, so that nearly every byte is
// inflated from one 30001 bytes back, near the farthest the inflater looks,
// across the steps it takes and the rows the unfiltering thread undoes and
// moves behind it (which it may touch only 32 KiB back: a race past that
// shows here only now and then). Rows of each filter type.
TEST(PngRead, MatchesFarBackReadWhatWasInflated)
{
    const uint32_t width = 1500, height = 700;
    std::mt19937 random(9);
    const std::vector<uint8_t> tile = grainyBytes(30001, random);
    std::string raw;
    size_t at = 0;
    for (uint32_t y = 0; y < height; ++y) {
        raw += (char)(y % 5);
        for (size_t i = 0; i < 3 * width; ++i) raw += (char)tile[at++ % tile.size()];
    }
    uLongf size = compressBound(raw.size());
    std::string stream(size, '\0');
    ASSERT_EQ(compress2((Bytef *)stream.data(), &size, (const Bytef *)raw.data(), raw.size(), 9), Z_OK);
    stream.resize(size);
    const std::string file = header(width, height, 8, PNG_COLOR_TYPE_RGB) + chunk("IDAT", stream) + chunk("IEND", "");
    const std::string path = scratchPath("far");
    ASSERT_NO_FATAL_FAILURE(writeFile(path, file));
    PinnedInput input(path);
    const Image expected = readPngThroughLibpng(input);
    for (int run = 0; run < 5; ++run) {
        const std::optional<Image> quick = readPngQuickly(input);
        ASSERT_TRUE(quick.has_value());
        ASSERT_EQ(pixelsOf(*quick), pixelsOf(expected)) << "run " << run;
    }
    std::remove(path.c_str());
}

// A use may change the rows it is given, as the curve maps a picture in
// place while the module saves it: the reading never looks at a row again
// once given, though the row below is unfiltered against it. Every row
// filtered against the row above.
TEST(PngRead, RowsGivenOutMayBeChangedByTheUse)
{
    const uint32_t width = 2048, height = 400;
    std::mt19937 random(5);
    std::string raw;
    for (uint32_t y = 0; y < height; ++y) {
        raw += (char)PngFilter::Up;
        const std::vector<uint8_t> row = grainyBytes(3 * width, random);
        raw += std::string(row.begin(), row.end());
    }
    // The image data in chunks of 256 bytes: the inflater, a call per chunk,
    // falls behind the unfiltering.
    const std::string stream = zlibStream(raw);
    std::string file = header(width, height, 8, PNG_COLOR_TYPE_RGB);
    for (size_t at = 0; at < stream.size(); at += 256) file += chunk("IDAT", stream.substr(at, 256));
    file += chunk("IEND", "");
    const std::string path = scratchPath("changed");
    ASSERT_NO_FATAL_FAILURE(writeFile(path, file));
    PinnedInput input(path);
    const std::vector<uint8_t> expected = pixelsOf(readPngThroughLibpng(input));
    for (int run = 0; run < 5; ++run) {
        std::vector<uint8_t> seen;
        readPngWhileUsed(input, 0, [&](Image &image, const RowsReady &ready) {
            seen.clear();
            for (size_t y = 0; y < image.height; ++y) {
                ASSERT_TRUE(ready(y + 1));
                uint8_t *row = image.row(y);
                seen.insert(seen.end(), row, row + image.rowBytes());
                for (size_t i = 0; i < image.rowBytes(); ++i) row[i] = (uint8_t)~row[i];
            }
        });
        ASSERT_EQ(seen, expected) << "run " << run;
    }
    std::remove(path.c_str());
}

// A chunk of the given name and data, its CRC right.
std::string chunk(const std::string &name, const std::string &data)
{
    std::string out;
    for (int k = 3; k >= 0; --k) out += (char)(data.size() >> (8 * k));
    out += name + data;
    const uint32_t crc = (uint32_t)crc32(crc32(0, (const Bytef *)name.data(), 4), (const Bytef *)data.data(), (uInt)data.size());
    for (int k = 3; k >= 0; --k) out += (char)(crc >> (8 * k));
    return out;
}

std::string zlibStream(const std::string &raw)
{
    uLongf size = compressBound(raw.size());
    std::string out(size, '\0');
    compress2((Bytef *)out.data(), &size, (const Bytef *)raw.data(), raw.size(), 6);
    out.resize(size);
    return out;
}

std::string header(uint32_t width, uint32_t height, int depth, int colorType)
{
    std::string data;
    for (uint32_t v : {width, height})
        for (int k = 3; k >= 0; --k) data += (char)(v >> (8 * k));
    data += (char)depth;
    data += (char)colorType;
    data += std::string(3, '\0');
    return "\x89PNG\r\n\x1a\n" + chunk("IHDR", data);
}

enum class Way { Libpng, ReadPng, WhileUsed };

// The outcome of a read: the pixels, or the failure's words and code.
// WhileUsed copies each row as soon as it is ready, as a save would, and
// fails as a save would on a row that never comes; its outcome is that of
// the last use to end.
std::string outcome(const std::string &path, Way way)
{
    try {
        PinnedInput input(path);
        std::string pixels;
        uint32_t width = 0, height = 0;
        auto use = [&](Image &image, const RowsReady &ready) {
            std::string copied;
            for (size_t y = 0; y < image.height; ++y) {
                if (!ready(y + 1)) throw Failure{path, "a row never came", 0};
                copied.append((const char *)image.row(y), image.rowBytes());
            }
            pixels = copied;
            width = image.width;
            height = image.height;
        };
        if (way == Way::WhileUsed)
            readPngWhileUsed(input, 0, use);
        else
        {
            Image image = way == Way::Libpng ? readPngThroughLibpng(input) : readPng(input);
            use(image, [](size_t) { return true; });
        }
        return std::to_string(width) + "x" + std::to_string(height) + ": " + pixels;
    } catch (const Failure &failure) {
        return failure.words + " (" + std::to_string(failure.code) + ")";
    }
}

TEST(PngRead, DamagedFilesFareAsThroughLibpng)
{
    // A 9 x 4 RGB picture, its rows with each filter type, and the chunks
    // around it.
    const uint32_t width = 9, height = 4;
    std::mt19937 random(3);
    std::string raw;
    for (uint32_t y = 0; y < height; ++y) {
        raw += (char)(y % 5);
        const std::vector<uint8_t> row = grainyBytes(3 * width, random);
        raw += std::string(row.begin(), row.end());
    }
    const std::string head = header(width, height, 8, PNG_COLOR_TYPE_RGB), stream = zlibStream(raw);
    const std::string end = chunk("IEND", "");
    const std::string whole = head + chunk("IDAT", stream) + end;
    auto flipped = [](std::string s, size_t at) {
        s[at] ^= 0x10;
        return s;
    };
    std::string badFilter = raw;
    badFilter[3 * width + 1] = 5;
    std::string badChecksum = stream;
    badChecksum.back() ^= 1;
    const std::string paletteHead = header(width, height, 8, PNG_COLOR_TYPE_PALETTE) + chunk("PLTE", std::string(6, '\x40'));
    std::string indices;
    for (uint32_t y = 0; y < height; ++y) indices += std::string(1, '\0') + std::string(width, '\1');
    std::string pastPalette = indices;
    pastPalette[width + 3] = 2;
    // A larger picture, whose first rows are used before the fault in its
    // last row is found.
    const uint32_t largeWidth = 300, largeHeight = 200;
    std::string large;
    for (uint32_t y = 0; y < largeHeight; ++y) {
        large += (char)(y % 5);
        const std::vector<uint8_t> row = grainyBytes(3 * largeWidth, random);
        large += std::string(row.begin(), row.end());
    }
    const std::string largeHead = header(largeWidth, largeHeight, 8, PNG_COLOR_TYPE_RGB);
    std::string largeBadFilter = large;
    largeBadFilter[(largeHeight - 1) * (3 * largeWidth + 1)] = 9;
    const struct {
        const char *name;
        std::string file;
    } cases[] = {
        {"larger", largeHead + chunk("IDAT", zlibStream(large)) + end},
        {"larger, a filter type past Paeth in the last row", largeHead + chunk("IDAT", zlibStream(largeBadFilter)) + end},
        {"larger, cut before IEND", largeHead + chunk("IDAT", zlibStream(large))},
        {"whole", whole},
        {"split across three IDAT chunks",
         head + chunk("IDAT", stream.substr(0, 5)) + chunk("IDAT", stream.substr(5, 9)) + chunk("IDAT", stream.substr(14)) + end},
        {"cut in the image data", whole.substr(0, head.size() + 20)},
        {"cut before IEND", whole.substr(0, whole.size() - 12)},
        {"cut in IEND's CRC", whole.substr(0, whole.size() - 2)},
        {"CRC error in IDAT", flipped(whole, head.size() + 8 + stream.size() + 1)},
        {"damaged image data", flipped(whole, head.size() + 8 + 6)},
        {"CRC error in IEND", flipped(whole, whole.size() - 1)},
        {"IEND with data", head + chunk("IDAT", stream) + chunk("IEND", "x")},
        {"no IEND", head + chunk("IDAT", stream)},
        {"filter type past Paeth", head + chunk("IDAT", zlibStream(badFilter)) + end},
        {"wrong checksum", head + chunk("IDAT", badChecksum) + end},
        {"a row short", head + chunk("IDAT", zlibStream(raw.substr(0, raw.size() - 3 * width - 1))) + end},
        {"a row too many", head + chunk("IDAT", zlibStream(raw + raw.substr(0, 3 * width + 1))) + end},
        {"bytes after the stream", head + chunk("IDAT", stream + "junk") + end},
        {"ancillary chunk after the data", head + chunk("IDAT", stream) + chunk("tEXt", "a\0b") + end},
        {"ancillary chunk after the data, CRC error",
         head + chunk("IDAT", stream) + flipped(chunk("tEXt", std::string("a\0b", 3)), 9) + end},
        {"critical chunk after the data", head + chunk("IDAT", stream) + chunk("ABCD", "") + end},
        {"second run of IDAT", head + chunk("IDAT", stream.substr(0, 8)) + chunk("tIME", std::string(7, '\1')) +
                                   chunk("IDAT", stream.substr(8)) + end},
        {"chunk name not letters", head + chunk("IDAT", stream) + chunk("a1cd", "") + end},
        {"huge chunk length", head + chunk("IDAT", stream) + "\x7f\xff\xff\xf0tEXt" + end},
        {"chunk length past 2^31 - 1", head + chunk("IDAT", stream) + "\x80\0\0\0tEXt" + end},
        {"data after IEND", whole + "trailing bytes"},
        {"palette", paletteHead + chunk("IDAT", zlibStream(indices)) + end},
        {"palette index past the palette", paletteHead + chunk("IDAT", zlibStream(pastPalette)) + end},
        {"no PLTE", header(width, height, 8, PNG_COLOR_TYPE_PALETTE) + chunk("IDAT", zlibStream(indices)) + end},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratchPath("damaged");
        ASSERT_NO_FATAL_FAILURE(writeFile(path, c.file));
        const std::string expected = outcome(path, Way::Libpng);
        EXPECT_EQ(outcome(path, Way::ReadPng), expected);
        EXPECT_EQ(outcome(path, Way::WhileUsed), expected);
        std::remove(path.c_str());
    }
    // The whole file is the quick reader's; so is the file split in chunks.
    const std::string path = scratchPath("whole");
    ASSERT_NO_FATAL_FAILURE(writeFile(path, whole));
    PinnedInput input(path);
    EXPECT_TRUE(readPngQuickly(input).has_value());
    std::remove(path.c_str());
}

} // namespace
} // namespace cinhost
