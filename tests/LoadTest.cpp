// Loading through fltLoad: the three pixel layouts decoded byte for byte,
// row indices and flags, callback results, request checks, and every read
// and allocation failing in turn with all buffers and the file released.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/AllocationLines.h"
#include "tests/support/CinBuilder.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestKernel.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testkernel::Call;

// The image is passed along with the header, so the sizes are not set here. The loaders under test
// get a complete file: 2048 bytes of header followed by the pixel words, 4 bytes per pixel in all
// three layouts.
Bytes makeFile(const cinbuild::Image &image, uint8_t interleave, uint8_t orientation = 0)
{
    cinbuild::Header h;
    h.interleave = interleave;
    h.orientation = orientation;
    return cinbuild::file(image, h);
}

// Checks what every load must leave behind: no live block, every allocation
// and release tagged and lined as its own call, the file closed exactly once.
void expectReleased(const testkernel::Kernel &k, const std::string &what)
{
    EXPECT_TRUE(k.live.empty()) << what;
    // The message shows the first error alone. The emptiness test guards the index, so building
    // the text cannot read past an empty list.
    EXPECT_TRUE(k.errors.empty()) << what << ": " << (k.errors.empty() ? "" : k.errors[0]);
    for (const auto &e : k.events) {
        if (e.call == Call::Alloc || e.call == Call::Free) {
            EXPECT_EQ(e.tag, L"Common/Io") << what;
        }
        if (e.call == Call::Alloc) {
            EXPECT_EQ(e.kind, 1) << what;
        }
    }
    alloclines::expectOwnLines(k, what);
    EXPECT_EQ(k.openHandleCount(), 0) << what;
    // A refused open has a negative result and left no handle to close, so it is skipped here. The
    // zero count of open handles above would not notice a handle closed twice, which is why closes
    // are also counted per handle.
    for (const auto &e : k.eventsOf(Call::Open))
        if (e.result >= 0) {
            EXPECT_EQ(k.closesOf(e.result), 1) << what;
        }
}

// What remains of a load once its host is gone: the code fltLoad returned and the rows in the
// order they were delivered.
struct Loaded {
    int32_t result;
    std::vector<testhost::Delivery> rows;
};

// Runs one load on a kernel that the caller owns. Failures must be set on k before the call, and
// its events and counters can be read afterwards. The host lives only inside this function, so the
// deliveries are handed back with the result.
Loaded load(testkernel::Kernel &k, const Bytes &file, uint32_t width, int32_t bitmapHeight)
{
    k.files["in.cin"] = file;
    testhost::LoadHost host("in.cin", width, bitmapHeight);
    int32_t result = host.load();
    return {result, host.deliveries};
}

// Rows are compared as whole byte vectors, so a wrong channel order, a wrong shift or a stray
// padding byte shows up. The odd sizes matter for the line layout, where a word can straddle two
// channels: with W = 7, the third word holds the last pixel of channel 1 and the first two of
// channel 2.
TEST(Load, DecodesEachInterleaveByteExact)
{
    // W = 3, H = 2 pixel, W = 2 line and W = 2, H = 3 channel, then larger odd sizes.
    struct Case {
        uint8_t interleave;
        uint32_t width, height;
    } cases[] = {{0, 3, 2}, {1, 2, 2}, {2, 2, 3}, {0, 7, 5}, {1, 7, 5}, {2, 7, 5}, {1, 1, 3}, {2, 1, 1}};
    for (const Case &c : cases) {
        testkernel::Scope scope;
        cinbuild::Image image = cinbuild::pattern(c.width, c.height, c.interleave + 3);
        Loaded got = load(scope.kernel(), makeFile(image, c.interleave), c.width, (int32_t)c.height);
        std::string what = "interleave " + std::to_string(c.interleave) + " " +
                           std::to_string(c.width) + "x" + std::to_string(c.height);
        // A failed load may have fewer rows than expected, so this check and the row count below
        // end the test before the loop indexes got.rows.
        ASSERT_EQ(got.result, RC_SUCCESS) << what;
        auto expected = cinbuild::expectedRows(image);
        ASSERT_EQ(got.rows.size(), expected.size()) << what;
        for (size_t r = 0; r < expected.size(); ++r) {
            EXPECT_EQ(got.rows[r].row, expected[r]) << what << " row " << r;
            EXPECT_EQ(got.rows[r].rowIndex, (int32_t)r);
            EXPECT_EQ(got.rows[r].rowCount, 1);
            EXPECT_EQ(got.rows[r].context, 0xC0u);
        }
        expectReleased(scope.kernel(), what);
    }
}

// Every sample has a different value, so a swapped pixel or channel cannot go unnoticed. The
// output is pixel by pixel with 10 bits cut to 8: pixel 0 takes 100, 300 and 500 and becomes 25,
// 75, 125; pixel 1 takes 200, 400 and 600 and becomes 50, 100, 150.
TEST(Load, SpreadsLineInterleavedWordsAcrossChannels)
{
    // W = 2: word 1 holds c1p0 c1p1 c2p0, word 2 holds c2p1 c3p0 c3p1.
    testkernel::Scope scope;
    cinbuild::Header h;
    h.width = 2;
    h.height = 1;
    h.interleave = 1;
    // The sizes are set by hand above because no image is given from which they could be taken.
    // The pixel words are then appended straight after the header.
    Bytes file = cinbuild::header(h);
    const uint32_t words[2] = {(100u << 22) | (200u << 12) | (300u << 2),
                               (400u << 22) | (500u << 12) | (600u << 2)};
    // The words go out with the highest byte first, whatever the byte order of the machine that
    // runs the test.
    for (uint32_t w : words)
        for (int shift = 24; shift >= 0; shift -= 8) file.push_back((uint8_t)(w >> shift));
    Loaded got = load(scope.kernel(), file, 2, 1);
    ASSERT_EQ(got.result, RC_SUCCESS);
    ASSERT_EQ(got.rows.size(), 1u);
    EXPECT_EQ(got.rows[0].row, (Bytes{100 >> 2, 300 >> 2, 500 >> 2, 200 >> 2, 400 >> 2, 600 >> 2}));
}

// A row's flags start from 3; row 0 adds 4 and the row whose index is the bitmap height minus 1
// adds 8. One row that is both gives 15. The match is exact, not "at or beyond": with 5 file rows
// and a bitmap height of 3, row 2 gets 11 while rows 3 and 4 fall back to 3.
TEST(Load, FlagsFollowTheBitmapHeight)
{
    struct Case {
        // The file height decides how many rows are delivered, and the bitmap height decides only
        // which of them is flagged as last. The cases therefore vary the two independently.
        uint32_t fileHeight;
        int32_t bitmapHeight;
        std::vector<int32_t> flags;
    } cases[] = {
        {2, 2, {7, 11}},
        {3, 3, {7, 3, 11}},
        {1, 1, {15}},
        {2, 5, {7, 3}},       // taller bitmap: no row is last
        {5, 3, {7, 3, 11, 3, 3}}, // shorter bitmap: every file row still delivered
        {2, 0, {7, 3}},
        {0, 0, {}},
    };
    for (uint8_t interleave : {0, 1, 2}) {
        for (const Case &c : cases) {
            testkernel::Scope scope;
            cinbuild::Image image = cinbuild::pattern(3, c.fileHeight);
            Loaded got = load(scope.kernel(), makeFile(image, interleave), 3, c.bitmapHeight);
            ASSERT_EQ(got.result, RC_SUCCESS);
            std::vector<int32_t> flags;
            for (const auto &d : got.rows) flags.push_back(d.flags);
            EXPECT_EQ(flags, c.flags) << "interleave " << (int)interleave << " file height "
                                      << c.fileHeight << " bitmap height " << c.bitmapHeight;
        }
    }
}

TEST(Load, FlagsReadTheBitmapHeightAfreshForEveryRow)
{
    // The host changes its bitmap's height between deliveries: 5 before row
    // 0, 2 after it (row 1 is last), 3 after row 1 (row 2 is last too).
    for (uint8_t interleave : {0, 1, 2}) {
        testkernel::Scope scope;
        scope.kernel().files["in.cin"] = makeFile(cinbuild::pattern(3, 3), interleave);
        testhost::LoadHost host("in.cin", 3, 5);
        // The hook runs between two deliveries, so the new height must already count for the next
        // row. A loader that read the height once at the start would see 5 throughout and give 7,
        // 3, 3.
        host.afterRow = [](HostBitmap &bitmap, int32_t rowIndex) { bitmap.height = rowIndex == 0 ? 2 : 3; };
        ASSERT_EQ(host.load(), RC_SUCCESS);
        std::vector<int32_t> flags;
        for (const auto &d : host.deliveries) flags.push_back(d.flags);
        EXPECT_EQ(flags, (std::vector<int32_t>{7, 11, 11})) << "interleave " << (int)interleave;
    }
}

TEST(Load, StoresOrientationAndColourOrderBeforeTheFirstRow)
{
    // Indexed by the orientation byte in the file, so the order of this list is the mapping being
    // tested: code 1 must give ORIENT_BOTTOM_LEFT, for example.
    const int32_t mapped[] = {ORIENT_TOP_LEFT, ORIENT_BOTTOM_LEFT, ORIENT_TOP_RIGHT, ORIENT_BOTTOM_RIGHT};
    for (uint8_t code = 0; code < 4; ++code) {
        testkernel::Scope scope;
        Loaded got = load(scope.kernel(), makeFile(cinbuild::pattern(2, 2), 0, code), 2, 2);
        ASSERT_EQ(got.result, RC_SUCCESS);
        // This is the value recorded while row 0 was being delivered, not the one left after the
        // load. A loader that filled in the bitmap only at the end would fail here.
        EXPECT_EQ(got.rows[0].orientationSeen, mapped[code]);
        EXPECT_EQ(got.rows[0].colorOrderSeen, 0);
    }
}

TEST(Load, StoresOrientationAndColourOrderBeforeRefusingAnInterleave)
{
    // LoadHost starts both fields at -1.
    const int32_t mapped[] = {ORIENT_TOP_LEFT, ORIENT_BOTTOM_LEFT, ORIENT_TOP_RIGHT, ORIENT_BOTTOM_RIGHT};
    for (uint8_t interleave : {3, 255}) {
        for (uint8_t code = 0; code < 4; ++code) {
            testkernel::Scope scope;
            scope.kernel().files["in.cin"] = makeFile(cinbuild::pattern(2, 2), interleave, code);
            testhost::LoadHost host("in.cin", 2, 2);
            EXPECT_EQ(host.load(), RC_FILE_FORMAT);
            EXPECT_TRUE(host.deliveries.empty());
            EXPECT_EQ(host.bitmap.orientation, mapped[code]) << "interleave " << (int)interleave;
            EXPECT_EQ(host.bitmap.colorOrder, 0) << "interleave " << (int)interleave;
            // The interleave is refused before any buffer is requested, so this path has nothing
            // to release.
            EXPECT_EQ(scope.kernel().allocs, 0);
        }
    }
}

// The callback's value becomes the result of the load unchanged, even where it is 0 or positive,
// so a caller cannot take it for one of the loader's own codes by its sign. Row 0 and row 2 of six
// cover a refusal at the start and one in the middle.
TEST(Load, PassesARefusingCallbackResultThroughAndStops)
{
    for (uint8_t interleave : {0, 1, 2}) {
        for (int32_t value : {0, 2, -1, -100, INT32_MIN}) {
            for (int at : {0, 2}) {
                testkernel::Scope scope;
                auto &k = scope.kernel();
                k.files["in.cin"] = makeFile(cinbuild::pattern(4, 6), interleave);
                testhost::LoadHost host("in.cin", 4, 6);
                host.refuseAt = at;
                host.refuseWith = value;
                std::string what = "interleave " + std::to_string(interleave) + " value " +
                                   std::to_string(value) + " at " + std::to_string(at);
                EXPECT_EQ(host.load(), value) << what;
                // The refused row itself was delivered, so a refusal at index 2 leaves three
                // deliveries.
                EXPECT_EQ(host.deliveries.size(), (size_t)at + 1) << what;
                // No read after the refused row: pixel data read up to that row only.
                int pixelReads = (int)k.eventsOf(Call::Read).size() - 3;
                // The three reads subtracted above are the header blocks. The pixel and line
                // layouts read one row at a time, so a refusal at row 2 follows three pixel reads.
                // The channel layout reads the whole image at once before its first row, so it has
                // one read wherever the refusal comes.
                EXPECT_EQ(pixelReads, interleave == 2 ? 1 : at + 1) << what;
                expectReleased(k, what);
            }
        }
    }
}

// The first case has both faults, a wrong depth and no name, and must report the depth: that fixes
// the order of the two checks. Swapping them would change the result to RC_NO_FILE_NAME.
TEST(Load, ChecksTheRequestBeforeTouchingAnyFile)
{
    struct Case {
        int32_t bitsPerPixel;
        bool name;
        int32_t result;
    } cases[] = {{32, false, RC_BITS_PER_PIXEL}, {32, true, RC_BITS_PER_PIXEL}, {8, true, RC_BITS_PER_PIXEL},
                 {0, true, RC_BITS_PER_PIXEL},  {24, false, RC_NO_FILE_NAME}};
    for (const Case &c : cases) {
        testkernel::Scope scope;
        auto &k = scope.kernel();
        k.files["in.cin"] = makeFile(cinbuild::pattern(2, 2), 0);
        testhost::LoadHost host("in.cin", 2, 2);
        host.bitmap.bitsPerPixel = c.bitsPerPixel;
        if (!c.name) host.request.fileName = nullptr;
        EXPECT_EQ(host.load(), c.result);
        EXPECT_EQ(k.opens, 0);
        EXPECT_TRUE(host.deliveries.empty());
        // The header blocks are cleared before the request is checked, so even a refused request
        // leaves these four events and no others.
        EXPECT_EQ(k.events.size(), 4u); // only the four clears
    }
    // A name that cannot be opened, the empty one included, is an open failure.
    for (const char *name : {"", "missing.cin"}) {
        testkernel::Scope scope;
        testhost::LoadHost host(name, 2, 2);
        EXPECT_EQ(host.load(), RC_FILE_OPEN);
        // A failed open gave no handle, so calling close here would be an error of its own.
        EXPECT_EQ(scope.kernel().closes, 0);
    }
}

TEST(Load, MakesTheCallsInOrder)
{
    testkernel::Scope scope;
    auto &k = scope.kernel();
    cinbuild::Header h;
    h.imageDataOffset = 2100; // pixel data after some user data
    cinbuild::Image image = cinbuild::pattern(5, 2);
    Bytes file = cinbuild::header(h);
    Bytes pixels = cinbuild::pixelData(image, 0);
    file.insert(file.end(), pixels.begin(), pixels.end());
    // The header was built without sizes, so width and height are written into the finished bytes,
    // at offsets 200 and 204.
    cinbuild::putU32(file, 196 + 4, 5);
    cinbuild::putU32(file, 196 + 8, 2);
    Loaded got = load(k, file, 5, 2);
    ASSERT_EQ(got.result, RC_SUCCESS);
    EXPECT_EQ(got.rows[1].row, cinbuild::expectedRows(image)[1]);

    // Each event is turned into text with its arguments, so that one comparison covers the order
    // of the calls, their sizes and their positions, and a failure prints a readable list.
    std::vector<std::string> calls;
    for (const auto &e : k.events) {
        switch (e.call) {
        case Call::Fill: calls.push_back("fill " + std::to_string(e.count)); break;
        case Call::Open: calls.push_back("open " + std::to_string(e.mode) + " " + std::to_string(e.permission)); break;
        case Call::Seek: calls.push_back("seek " + std::to_string(e.count) + " " + std::to_string(e.origin)); break;
        case Call::Read: calls.push_back("read " + std::to_string(e.count)); break;
        case Call::Alloc: calls.push_back("alloc " + std::to_string(e.count)); break;
        case Call::Free: calls.push_back("free " + std::to_string(e.count)); break;
        case Call::Close: calls.push_back("close"); break;
        case Call::Write: calls.push_back("write"); break;
        }
    }
    // The header reads of 192, 488 and 32 bytes follow one another without a seek and cover the
    // first 712 bytes. The seek to the pixel data comes before the buffers are obtained. With W =
    // 5 a packed row is 4 x 5 = 20 bytes and a decoded row 3 x 5 = 15, and they are released in
    // reverse order.
    const std::vector<std::string> expected = {
        "fill 33", "fill 192", "fill 488", "fill 32", "open 0 256", "seek 0 0", "read 192", "read 488",
        "read 32", "seek 2100 0", "alloc 20", "alloc 15", "read 20", "read 20", "free 15", "free 20", "close"};
    EXPECT_EQ(calls, expected);
}

// Buffers in the order obtained ("n:size", "n:null" for a refused one) and
// released ("-n", n being the allocation that obtained the block).
std::vector<std::string> bufferTrace(const testkernel::Kernel &k)
{
    std::vector<std::string> trace;
    std::vector<const void *> blocks;
    for (const auto &e : k.events) {
        if (e.call == Call::Alloc) {
            // Refused allocations are stored too, as null, so that the numbers in the trace agree
            // with the count that failAllocAt uses.
            blocks.push_back(e.block);
            std::string entry = std::to_string(blocks.size());
            entry += ':';
            entry += e.block ? std::to_string(e.count) : std::string("null");
            trace.push_back(entry);
        }
        if (e.call == Call::Free) {
            // The latest allocation of that address: the heap reuses freed ones.
            auto at = std::find(blocks.rbegin(), blocks.rend(), e.block);
            // The distance from the end of the reversed list is the 1-based number of the
            // allocation. If blocks holds A, B, A and A is released, the search stops at the last
            // entry and gives -3. An address that was never obtained gives 0, which matches no
            // expected entry.
            trace.push_back(std::to_string(-(blocks.rend() - at)));
        }
    }
    return trace;
}

// The release order differs between success and failure and is fixed here for both. The pixel and
// line layouts release the row before the raw row on success, but the raw row first on failure.
// The channel layout releases plane 3 before planes 1 and 2, and skips whatever was not obtained.
TEST(Load, ObtainsAndReleasesBuffersInOrder)
{
    // W = 3, H = 2: raw row 12, row 9, segments 3, raw image 24, converted 18, planes 6.
    using Trace = std::vector<std::string>;
    struct Case {
        const char *what;
        uint8_t interleave;
        // Both count from 1, and 0 lets everything succeed. Reads 1 to 3 are the header blocks, so
        // read 5 is the second pixel row and read 4 the whole channel image. Allocation 8 in the
        // line layout is two row buffers, three segments for the first row and the third segment
        // of the second.
        int failAlloc, failRead;
        Trace trace;
        int32_t result;
    } cases[] = {
        {"pixel", 0, 0, 0, {"1:12", "2:9", "-2", "-1"}, RC_SUCCESS},
        {"pixel, no raw row", 0, 1, 0, {"1:null"}, RC_NO_MEMORY},
        {"pixel, no row", 0, 2, 0, {"1:12", "2:null", "-1"}, RC_NO_MEMORY},
        {"pixel, short second row", 0, 0, 5, {"1:12", "2:9", "-1", "-2"}, RC_FILE_READ},
        {"line", 1, 0, 0,
         {"1:12", "2:9", "3:3", "4:3", "5:3", "-3", "-4", "-5", "6:3", "7:3", "8:3", "-6", "-7", "-8", "-2", "-1"},
         RC_SUCCESS},
        {"line, no segment 1", 1, 3, 0, {"1:12", "2:9", "3:null", "-1", "-2"}, RC_NO_MEMORY},
        {"line, no segment 3 on row 2", 1, 8, 0,
         {"1:12", "2:9", "3:3", "4:3", "5:3", "-3", "-4", "-5", "6:3", "7:3", "8:null", "-6", "-7", "-1", "-2"},
         RC_NO_MEMORY},
        {"channel", 2, 0, 0,
         {"1:24", "2:18", "3:6", "4:6", "5:6", "6:9", "-5", "-3", "-4", "-2", "-1", "-6"}, RC_SUCCESS},
        {"channel, no raw image", 2, 1, 0, {"1:null"}, RC_NO_MEMORY},
        {"channel, no converted image", 2, 2, 0, {"1:24", "2:null", "-1"}, RC_NO_MEMORY},
        {"channel, short read", 2, 0, 4, {"1:24", "2:18", "-2", "-1"}, RC_FILE_READ},
        {"channel, no plane 1", 2, 3, 0, {"1:24", "2:18", "3:null", "-2", "-1"}, RC_NO_MEMORY},
        {"channel, no plane 2", 2, 4, 0, {"1:24", "2:18", "3:6", "4:null", "-3", "-2", "-1"}, RC_NO_MEMORY},
        {"channel, no plane 3", 2, 5, 0,
         {"1:24", "2:18", "3:6", "4:6", "5:null", "-3", "-4", "-2", "-1"}, RC_NO_MEMORY},
        {"channel, no row", 2, 6, 0,
         {"1:24", "2:18", "3:6", "4:6", "5:6", "6:null", "-5", "-3", "-4", "-2", "-1"}, RC_NO_MEMORY},
    };
    for (const Case &c : cases) {
        testkernel::Scope scope;
        auto &k = scope.kernel();
        // The failures have to be set before load, which runs the whole request in a single call.
        k.failAllocAt = c.failAlloc;
        k.failReadAt = c.failRead;
        Loaded got = load(k, makeFile(cinbuild::pattern(3, 2), c.interleave), 3, 2);
        EXPECT_EQ(got.result, c.result) << c.what;
        EXPECT_EQ(bufferTrace(k), c.trace) << c.what;
        expectReleased(k, c.what);
    }
}

TEST(Load, SurvivesEveryReadAndAllocationFailing)
{
    // The counts are measured for each layout instead of written down, so the loops still reach
    // every call if a loader comes to make more or fewer of them.
    for (uint8_t interleave : {0, 1, 2}) {
        const Bytes file = makeFile(cinbuild::pattern(6, 4), interleave);
        // A clean run tells how many reads and allocations a load makes.
        int reads, allocs;
        {
            // The inner block ends this scope before the loops open scopes of their own; the two
            // counts are copied out first.
            testkernel::Scope scope;
            ASSERT_EQ(load(scope.kernel(), file, 6, 4).result, RC_SUCCESS);
            reads = scope.kernel().reads;
            allocs = scope.kernel().allocs;
        }
        for (int k = 1; k <= reads; ++k) {
            // A read is tried one byte short, the narrowest miss, and short by 10000, more than
            // any read in this file asks for.
            for (int32_t shortBy : {1, 10000}) {
                testkernel::Scope scope;
                scope.kernel().failReadAt = k;
                scope.kernel().shortBy = shortBy;
                Loaded got = load(scope.kernel(), file, 6, 4);
                std::string what = "interleave " + std::to_string(interleave) + " read " + std::to_string(k);
                EXPECT_EQ(got.result, RC_FILE_READ) << what;
                // Rows before the failing read were delivered; none after.
                size_t rowsBefore = interleave == 2 ? 0 : (size_t)std::max(0, k - 4);
                // Reads 1 to 3 are headers and read 4 brings row 0, so a failure at read 6 comes
                // after two rows. In the channel layout the single pixel read precedes all rows,
                // so the count stays 0.
                EXPECT_EQ(got.rows.size(), rowsBefore) << what;
                expectReleased(scope.kernel(), what);
            }
        }
        for (int k = 1; k <= allocs; ++k) {
            testkernel::Scope scope;
            scope.kernel().failAllocAt = k;
            Loaded got = load(scope.kernel(), file, 6, 4);
            std::string what = "interleave " + std::to_string(interleave) + " alloc " + std::to_string(k);
            // The row count is left unchecked here because it depends on the layout: the line
            // layout obtains new segments for each row, so an allocation can fail after earlier
            // rows were delivered.
            EXPECT_EQ(got.result, RC_NO_MEMORY) << what;
            expectReleased(scope.kernel(), what);
        }
    }
}

TEST(Load, ReportsDamagedFilesAndClosesThem)
{
    const Bytes good = makeFile(cinbuild::pattern(3, 2), 0);
    struct Case {
        const char *what;
        // The undamaged file is 2048 + 2 x 12 = 2072 bytes. A length of 600 falls inside the
        // second header read, bytes 192 to 679, and 700 inside the third, bytes 680 to 711. At
        // 2071 the first row is whole and the second has 11 of its 12 bytes.
        size_t length;
        // Offsets and the values put there. Setting byte 200 to 0x20 turns the width 3 into
        // 0x20000003; four bytes for each pixel make 2147483660, just over the largest signed
        // 32-bit count. Setting byte 4 to 0x7F moves the image data far beyond the end, which the
        // seek accepts and the first pixel read then reports.
        std::vector<std::pair<size_t, uint8_t>> bytes;
        int32_t result;
        size_t rows;
        int allocs; // the pixel path's raw row and row, once the headers pass
    } cases[] = {
        {"bad magic", good.size(), {{0, 0x81}}, RC_FILE_FORMAT, 0, 0},
        {"bad version", good.size(), {{26, ','}}, RC_FILE_VERSION, 0, 0},
        {"8-bit samples", good.size(), {{198, 8}}, RC_BITS_PER_PIXEL, 0, 0},
        {"ends inside the image block", 600, {}, RC_FILE_READ, 0, 0},
        {"ends inside the data format block", 700, {}, RC_FILE_READ, 0, 0},
        {"interleave 3", good.size(), {{680, 3}}, RC_FILE_FORMAT, 0, 0},
        {"interleave 255", good.size(), {{680, 255}}, RC_FILE_FORMAT, 0, 0},
        {"one byte short", good.size() - 1, {}, RC_FILE_READ, 1, 2},
        {"image data offset past the end", good.size(), {{4, 0x7F}}, RC_FILE_READ, 0, 2},
        {"image data offset at 4 GiB - 1", good.size(), {{4, 0xFF}, {5, 0xFF}, {6, 0xFF}, {7, 0xFF}}, RC_FILE_READ, 0, 2},
        {"too large for byte counts", good.size(), {{200, 0x20}}, RC_FILE_FORMAT, 0, 0},
        {"packing and paddings are not consulted", good.size(), {{681, 0}, {687, 9}, {691, 9}}, RC_SUCCESS, 2, 2},
    };
    for (const Case &c : cases) {
        testkernel::Scope scope;
        Bytes file = good;
        // The bytes are changed while the file still has its full length, so the offsets are in
        // range even for a case that is cut afterwards.
        for (auto [offset, value] : c.bytes) file[offset] = value;
        file.resize(c.length);
        Loaded got = load(scope.kernel(), file, 3, 2);
        EXPECT_EQ(got.result, c.result) << c.what;
        EXPECT_EQ(got.rows.size(), c.rows) << c.what;
        EXPECT_EQ(scope.kernel().allocs, c.allocs) << c.what;
        expectReleased(scope.kernel(), c.what);
    }
}

TEST(Load, AnyCutOfAFileIsAShortRead)
{
    for (uint8_t interleave : {0, 1, 2}) {
        const Bytes file = makeFile(cinbuild::pattern(2, 3), interleave);
        // The loop stops before the full size, so each file tried lacks at least one byte. Cuts
        // between 712 and 2048 leave the headers whole and fail at the first pixel read.
        for (size_t cut = 0; cut < file.size(); ++cut) {
            testkernel::Scope scope;
            Loaded got = load(scope.kernel(), Bytes(file.begin(), file.begin() + (long)cut), 2, 3);
            std::string what = "interleave " + std::to_string(interleave) + " cut at " + std::to_string(cut);
            EXPECT_EQ(got.result, RC_FILE_READ) << what;
            // A row of two pixels takes 8 bytes, so a cut at 2065 leaves 17 bytes of pixel data
            // and two whole rows. The comparison with 2048 also keeps the unsigned subtraction
            // from wrapping for shorter files.
            size_t whole = cut > 2048 && interleave != 2 ? (cut - 2048) / 8 : 0;
            EXPECT_EQ(got.rows.size(), whole) << what;
            expectReleased(scope.kernel(), what);
        }
    }
}

// The file ends at 1024 + 48 = 1072 bytes, so a loader that assumed pixel data at 2048 would find
// nothing to read.
TEST(Load, ReadsFromTheStatedImageDataOffset)
{
    testkernel::Scope scope;
    cinbuild::Image image = cinbuild::pattern(4, 3);
    cinbuild::Header h;
    h.width = 4;
    h.height = 3;
    h.imageDataOffset = 1024;
    Bytes file = cinbuild::header(h);
    file.resize(1024); // the film block gives way to pixel data
    Bytes pixels = cinbuild::pixelData(image, 0);
    file.insert(file.end(), pixels.begin(), pixels.end());
    Loaded got = load(scope.kernel(), file, 4, 3);
    ASSERT_EQ(got.result, RC_SUCCESS);
    auto expected = cinbuild::expectedRows(image);
    for (size_t r = 0; r < 3; ++r) EXPECT_EQ(got.rows[r].row, expected[r]);
}

// Without height there are no rows, but without width the rows still count: 0 x 3 delivers three
// empty ones.
TEST(Load, EmptyImagesDeliverNothingOrEmptyRows)
{
    struct Case {
        uint8_t interleave;
        uint32_t width, height;
        size_t rows;
    } cases[] = {{0, 5, 0, 0}, {1, 5, 0, 0}, {2, 5, 0, 0}, {0, 0, 3, 3}, {2, 0, 3, 3},
                 {0, 0, 0x80000000u, 0}}; // a height that is negative as a signed count
    for (const Case &c : cases) {
        testkernel::Scope scope;
        cinbuild::Header h;
        h.width = c.width;
        h.height = c.height;
        h.interleave = c.interleave;
        // The file is the header alone. With zero width or height the pixel data is zero bytes
        // long, and a read of nothing must count as complete, not as a short one.
        Loaded got = load(scope.kernel(), cinbuild::header(h), c.width, 0);
        EXPECT_EQ(got.result, RC_SUCCESS);
        EXPECT_EQ(got.rows.size(), c.rows);
        expectReleased(scope.kernel(), "empty image");
    }
}

TEST(Load, RandomBytesNeverEscapeTheDefinedCodes)
{
    const Bytes good = makeFile(cinbuild::pattern(3, 3), 0);
    // A fixed start makes every run damage the same bytes, so a failing round can be repeated. The
    // state carries on from round to round, which gives each round different damage.
    uint32_t state = 7;
    for (int round = 0; round < 400; ++round) {
        Bytes file = good;
        // Keep the magic and version now and then so that deeper checks are reached.
        size_t from = round % 2 ? 32 : 0;
        for (size_t i = from; i < file.size(); ++i) {
            state = state * 1103515245u + 12345u;
            // The top byte of the state decides whether to change a byte, in 24 of 256 values or
            // about one byte in eleven; the next byte of the state supplies the new value.
            if ((state >> 24) < 24) file[i] = (uint8_t)(state >> 16);
        }
        // Up to 63 bytes are also cut off. The full file has 2084 bytes and the pixel data 36, so
        // a cut can remove part of a row, all rows or the end of the header area.
        file.resize(file.size() - (state >> 8) % 64);
        testkernel::Scope scope;
        Loaded got = load(scope.kernel(), file, 3, 3);
        // RC_FILE_OPEN and RC_NO_FILE_NAME are left out on purpose: the file exists and the
        // request names it, so neither may result from bad contents.
        const int32_t allowed[] = {RC_SUCCESS, RC_NO_MEMORY, RC_FILE_READ, RC_FILE_FORMAT,
                                   RC_FILE_VERSION, RC_BITS_PER_PIXEL};
        EXPECT_NE(std::find(std::begin(allowed), std::end(allowed), got.result), std::end(allowed));
        expectReleased(scope.kernel(), "random round " + std::to_string(round));
    }
}

} // namespace
