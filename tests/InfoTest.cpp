// The information query through fltInfo: result codes and their order, the
// fields of HostFileInfo, and what happens to the host's handle.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/CinBuilder.h"
#include "tests/support/TestKernel.h"
#include "host/FilterEntry.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testkernel::Call;

struct Query {
    testkernel::Scope scope;
    HostFileInfo fileInfo;
    uint32_t aux[3] = {0x11111111, 0xA1A2A3A4, 0xB1B2B3B4};
    FltInfoRequest request{};
    int32_t handle = -1;

    explicit Query(const Bytes &file)
    {
        std::memset(&fileInfo, 0x5C, sizeof fileInfo);
        scope.kernel().files["in.cin"] = file;
        handle = scope.kernel().openForHost("in.cin");
        request.fileHandle = handle;
        request.fileInfo = &fileInfo;
        request.auxRecord = aux;
    }
    int32_t run() { return fltInfo(&request); }
};

Bytes headerFor(uint32_t width, uint32_t height, uint8_t orientation = 0)
{
    cinbuild::Header h;
    h.width = width;
    h.height = height;
    h.orientation = orientation;
    return cinbuild::header(h);
}

TEST(Info, FillsTheListedFieldsAndNothingElse)
{
    Query q(headerFor(1920, 1080, 1));
    ASSERT_EQ(q.run(), RC_SUCCESS);
    const HostFileInfo &f = q.fileInfo;
    EXPECT_EQ(f.format, FILE_FORMAT_CIN);
    EXPECT_EQ(f.width, 1920u);
    EXPECT_EQ(f.height, 1080u);
    EXPECT_EQ(f.bitsPerPixel, 24);
    EXPECT_EQ(f.imageSize, 5760u * 1080u);
    EXPECT_EQ(f.orientation, ORIENT_BOTTOM_LEFT);
    EXPECT_EQ(f.colorOrder, 0);
    EXPECT_EQ(f.auxValue1, 0xA1A2A3A4u);
    EXPECT_EQ(f.auxValue2, 0xB1B2B3B4u);

    // Every byte outside the written fields keeps the host's value.
    HostFileInfo expected;
    std::memset(&expected, 0x5C, sizeof expected);
    expected.format = f.format;
    expected.width = f.width;
    expected.height = f.height;
    expected.bitsPerPixel = f.bitsPerPixel;
    expected.imageSize = f.imageSize;
    expected.orientation = f.orientation;
    expected.colorOrder = f.colorOrder;
    expected.auxValue1 = f.auxValue1;
    expected.auxValue2 = f.auxValue2;
    EXPECT_EQ(std::memcmp(&expected, &f, sizeof f), 0);
}

TEST(Info, ImageSizeIsTheWordAlignedRowTimesHeight)
{
    struct Case {
        uint32_t width, height, imageSize;
    } cases[] = {{1, 1, 4},        {2, 1, 8},      {3, 1, 12},        {4, 1, 12},
                 {2048, 1556, 9560064}, {0, 7, 0}, {7, 0, 0}, {0, 0, 0}};
    for (const Case &c : cases) {
        Query q(headerFor(c.width, c.height));
        ASSERT_EQ(q.run(), RC_SUCCESS) << c.width << "x" << c.height;
        EXPECT_EQ(q.fileInfo.imageSize, c.imageSize) << c.width << "x" << c.height;
    }
}

TEST(Info, MapsEveryOrientationByte)
{
    const int32_t expected[] = {1, 4, 2, 3, 1, 4, 2, 3};
    for (int code = 0; code < 256; ++code) {
        Query q(headerFor(2, 2, (uint8_t)code));
        ASSERT_EQ(q.run(), RC_SUCCESS);
        EXPECT_EQ(q.fileInfo.orientation, code < 8 ? expected[code] : ORIENT_BOTTOM_LEFT) << code;
    }
}

// Byte edits to a valid header and the first failure they must report.
struct Damage {
    const char *what;
    size_t length;              // file length after the edit
    std::vector<std::pair<size_t, uint8_t>> bytes;
    int32_t result;
};

TEST(Info, ReportsTheFirstFailedCheck)
{
    const Damage cases[] = {
        {"empty file", 0, {}, RC_FILE_READ},
        {"191 bytes", 191, {}, RC_FILE_READ},
        {"short with bad magic", 100, {{0, 0}}, RC_FILE_READ},
        {"bad magic", 2048, {{3, 0xD8}}, RC_FILE_FORMAT},
        {"byte-swapped magic", 2048, {{0, 0xD7}, {1, 0x5F}, {2, 0x2A}, {3, 0x80}}, RC_FILE_FORMAT},
        {"bad magic and bad version", 2048, {{0, 0}, {25, '5'}}, RC_FILE_FORMAT},
        {"V4.6", 2048, {{27, '6'}}, RC_FILE_VERSION},
        {"V4.50", 2048, {{28, '0'}}, RC_FILE_VERSION},
        {"lower-case v4.5", 2048, {{24, 'v'}}, RC_FILE_VERSION},
        {"bad version and bad bit depth", 2048, {{27, '6'}, {198, 8}}, RC_FILE_VERSION},
        {"ends before byte 680", 192 + 487, {}, RC_FILE_READ},
        {"short image block with 8-bit samples", 192 + 487, {{198, 8}}, RC_FILE_READ},
        {"8-bit samples", 2048, {{198, 8}}, RC_BITS_PER_PIXEL},
        {"12-bit samples", 2048, {{198, 12}}, RC_BITS_PER_PIXEL},
        {"16-bit samples", 2048, {{198, 16}}, RC_BITS_PER_PIXEL},
        // Only the first channel's depth is looked at, and not the channel count.
        {"channel 2 at 8 bits", 2048, {{226, 8}}, RC_SUCCESS},
        {"one channel", 2048, {{193, 1}}, RC_SUCCESS},
        {"four channels", 2048, {{193, 4}}, RC_SUCCESS},
        {"free bytes after the version", 2048, {{29, 'x'}, {30, 1}, {31, 0xFF}}, RC_SUCCESS},
        {"exactly 680 bytes", 680, {}, RC_SUCCESS},
        {"data format block cut short", 690, {}, RC_SUCCESS},
        {"interleave the reader refuses", 2048, {{680, 3}}, RC_SUCCESS},
    };
    for (const Damage &c : cases) {
        Bytes file = headerFor(1920, 1080);
        for (auto [offset, value] : c.bytes) file[offset] = value;
        file.resize(c.length);
        Query q(file);
        HostFileInfo before = q.fileInfo;
        EXPECT_EQ(q.run(), c.result) << c.what;
        if (c.result != RC_SUCCESS) {
            EXPECT_EQ(std::memcmp(&before, &q.fileInfo, sizeof before), 0) << c.what;
        }
        EXPECT_EQ(q.scope.kernel().closes, 0) << c.what;
        EXPECT_TRUE(q.scope.kernel().errors.empty()) << c.what;
    }
}

TEST(Info, RefusesImagesTooLargeForSignedByteCountsAndSizesTheRest)
{
    // imageSize is 4 x ceil(3 x W / 4) x H, worked out here in 64 bits.
    struct Case {
        uint32_t width, height;
        int32_t result;
        uint64_t imageSize;
    } cases[] = {
        {0x1FFFFFFF, 1, RC_SUCCESS, 1610612736},    // 4 x width = 2^31 - 4; 24 x width wraps
        {0x20000000, 1, RC_FILE_FORMAT, 0},         // 4 x width = 2^31
        {0x20000000, 0, RC_FILE_FORMAT, 0},         // a zero height does not let a too-wide row through
        {0xFFFFFFFF, 0xFFFFFFFF, RC_FILE_FORMAT, 0},
        {65536, 8191, RC_SUCCESS, 1610416128},      // 4 x W x H = 2^31 - 2^18
        {65536, 8192, RC_FILE_FORMAT, 0},           // 4 x W x H = 2^31
        {65536, 65536, RC_FILE_FORMAT, 0},          // 4 x W x H wraps to 0 in 32 bits
        {0x40000000, 4, RC_FILE_FORMAT, 0},         // 4 x W wraps to 0 in 32 bits
        {0, 0xFFFFFFFF, RC_SUCCESS, 0},             // no pixels at all
        {178956970, 1, RC_SUCCESS, 536870912},      // the first width whose 24 x width + 31 wraps
        {200000000, 2, RC_SUCCESS, 1200000000},
    };
    for (const Case &c : cases) {
        Query q(headerFor(c.width, c.height));
        HostFileInfo before = q.fileInfo;
        EXPECT_EQ(q.run(), c.result) << c.width << "x" << c.height;
        if (c.result != RC_SUCCESS) {
            EXPECT_EQ(std::memcmp(&before, &q.fileInfo, sizeof before), 0);
        } else {
            EXPECT_EQ(q.fileInfo.imageSize, c.imageSize) << c.width << "x" << c.height;
        }
    }
}

TEST(Info, StartsFromByteZeroAndLeavesTheHandleOpen)
{
    Query q(headerFor(640, 480));
    auto &k = q.scope.kernel();
    k.handles[(size_t)q.handle].position = 1000; // wherever the host left it
    ASSERT_EQ(q.run(), RC_SUCCESS);
    ASSERT_EQ(q.run(), RC_SUCCESS); // the same answer again on the same handle
    EXPECT_EQ(q.fileInfo.width, 640u);
    EXPECT_EQ(k.handles[(size_t)q.handle].position, 680u);
    EXPECT_TRUE(k.handles[(size_t)q.handle].open);

    // One query: three clears, one seek to 0, the two block reads; no allocation.
    k.events.clear();
    ASSERT_EQ(q.run(), RC_SUCCESS);
    ASSERT_EQ(k.events.size(), 6u);
    EXPECT_EQ(k.events[0].call, Call::Fill);
    EXPECT_EQ(k.events[0].count, 33); // the packed header record
    EXPECT_EQ(k.events[1].count, 192);
    EXPECT_EQ(k.events[2].count, 488);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(k.events[(size_t)i].result, 0); // byte value 0
    EXPECT_EQ(k.events[3].call, Call::Seek);
    EXPECT_EQ(k.events[3].count, 0);
    EXPECT_EQ(k.events[3].origin, 0);
    EXPECT_EQ(k.events[4].call, Call::Read);
    EXPECT_EQ(k.events[4].count, 192);
    EXPECT_EQ(k.events[5].call, Call::Read);
    EXPECT_EQ(k.events[5].count, 488);
    EXPECT_EQ(k.allocs, 0);
}

} // namespace
