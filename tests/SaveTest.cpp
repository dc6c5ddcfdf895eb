// Saving through fltSave: the whole header, packed rows in fetch order, the
// two brackets (SaveBeginProc/SaveEndProc and open/close) on every path,
// write and allocation faults, and a save that loads back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Io/CinIo.h"
#include "tests/AllocationLines.h"
#include "tests/support/CinBuilder.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestKernel.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testkernel::Call;

// The only non-zero bytes of a saved header, from the format's field table.
Bytes expectedHeader(uint32_t w, uint32_t h)
{
    // Starting from zeros makes a comparison with the whole block also prove that every byte not
    // put below is zero in the file.
    Bytes out(2048, 0);
    auto put = [&](size_t at, Bytes bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) out[at + i] = bytes[i];
    };
    put(0, {0x80, 0x2A, 0x5F, 0xD7});
    put(4, {0, 0, 0x08, 0});
    put(8, {0, 0, 0x04, 0});
    put(12, {0, 0, 0x04, 0});
    // The file size is computed in 32-bit unsigned arithmetic and so wraps, as the largest case of
    // the header test needs. For 1920 x 1080 it is 2048 + 8294400 = 0x7E9800.
    cinbuild::putU32(out, 20, 2048u + 4u * w * h);
    put(24, {0x56, 0x34, 0x2E, 0x35});
    put(193, {3});
    // Three records of 28 bytes, at 196, 224 and 252, which differ only in the number n + 1. Each
    // repeats the width and height.
    for (size_t n = 0; n < 3; ++n) {
        size_t at = 196 + 28 * n;
        put(at + 1, {(uint8_t)(n + 1), 0x0A});
        cinbuild::putU32(out, at + 4, w);
        cinbuild::putU32(out, at + 8, h);
        put(at + 20, {0x44, 0x7F, 0xC0, 0x00, 0x40, 0x00, 0x00, 0x00});
    }
    // White point and primaries: the format's "undefined" value in each field.
    for (size_t i = 0; i < 8; ++i) put(420 + 4 * i, {0x7F, 0x80, 0x00, 0x00});
    put(681, {5});
    return out;
}

// The reference leads into the scope's kernel, so the scope must outlive it. Tests that expect no
// file at all ask the files container itself instead.
const Bytes &savedFile(testkernel::Scope &scope) { return scope.kernel().files["out.cin"]; }

// Shared closing check for a finished save. The argument opened tells whether the module got a
// handle: then exactly one close is due, otherwise none. SaveEndProc must match SaveBeginProc in
// number on both paths, including the failing ones.
void expectBracketsClosed(const testhost::SaveHost &host, const testkernel::Kernel &k, bool opened,
                          const std::string &what)
{
    EXPECT_EQ(host.ends, host.begins) << what;
    EXPECT_EQ(k.closes, opened ? 1 : 0) << what;
    EXPECT_EQ(k.openHandleCount(), 0) << what;
    if (opened) {
        EXPECT_EQ(host.closesAtEnd, 0) << what << ": SaveEndProc must come before the close";
    }
    EXPECT_TRUE(k.live.empty()) << what;
    EXPECT_TRUE(k.errors.empty()) << what;
    // Blocks must be requested and freed under the module's own source tag. Other kinds of event
    // are passed over here.
    for (const auto &e : k.events) {
        if (e.call == Call::Alloc || e.call == Call::Free) {
            EXPECT_EQ(e.tag, L"Common/Io") << what;
        }
    }
    alloclines::expectOwnLines(k, what);
}

TEST(Save, WritesTheWholeHeader)
{
    struct Case {
        int32_t w, h;
        Bytes sizeField;
    } cases[] = {{0, 0, {0x00, 0x00, 0x08, 0x00}},
                 {1, 1, {0x00, 0x00, 0x08, 0x04}},
                 {1920, 1080, {0x00, 0x7E, 0x98, 0x00}},
                 {32768, 32768, {0x00, 0x00, 0x08, 0x00}}}; // 2048 + 2^32 wraps
    for (const Case &c : cases) {
        testkernel::Scope scope;
        testhost::SaveHost host("out.cin", c.w, c.h);
        // Refusing the very first fetch ends the save right after the header, so that the
        // 32768-row case costs nothing and the file stays at 2048 bytes.
        host.refuseAt = 0; // the header alone is of interest
        host.refuseWith = 0;
        int32_t result = host.save();
        // With height 0 no row is fetched, so the refusal never happens and the save succeeds. The
        // other cases return the refusal's 0.
        EXPECT_EQ(result, c.h == 0 ? RC_SUCCESS : 0);
        const Bytes &file = savedFile(scope);
        ASSERT_EQ(file.size(), 2048u);
        EXPECT_EQ(file, expectedHeader((uint32_t)c.w, (uint32_t)c.h)) << c.w << "x" << c.h;
        // Literal bytes, so that the size field is also held against something other than the
        // arithmetic in expectedHeader.
        EXPECT_EQ(Bytes(file.begin() + 20, file.begin() + 24), c.sizeField);
        expectBracketsClosed(host, scope.kernel(), true, "header");
    }
}

TEST(Save, MakesTheCallsInOrder)
{
    testkernel::Scope scope;
    auto &k = scope.kernel();
    // Fills are left out of the event list, since their number and place are not part of the order
    // checked here.
    k.logFills = false;
    testhost::SaveHost host("out.cin", 3, 2);
    ASSERT_EQ(host.save(), RC_SUCCESS);
    std::vector<std::string> calls;
    for (const auto &e : k.events) {
        std::string c;
        switch (e.call) {
        case Call::Open: c = "open " + std::to_string(e.mode) + " " + std::to_string(e.permission); break;
        case Call::Seek: c = "seek " + std::to_string(e.count) + " " + std::to_string(e.origin); break;
        case Call::Write: c = "write " + std::to_string(e.count); break;
        case Call::Alloc: c = "alloc " + std::to_string(e.count); break;
        case Call::Free: c = "free " + std::to_string(e.count); break;
        case Call::Close: c = "close"; break;
        default: c = "other"; break;
        }
        calls.push_back(c);
    }
    // The five header writes add up to 192 + 488 + 32 + 312 + 1024 = 2048 bytes. A 3-pixel row
    // packs to 3 * 4 = 12 bytes, written once for each of the two rows from a single block. That
    // block is allocated after the header and freed before the close.
    const std::vector<std::string> expected = {"open 258 128", "seek 0 0",  "write 192",  "write 488",
                                               "write 32",     "write 312", "write 1024", "alloc 12",
                                               "write 12",     "write 12",  "free 12",    "close"};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(host.begins, 1);
    EXPECT_EQ(host.beginParamSeen, 0xBE61u);
    // What the host noted of its four slots in SaveBeginProc must match what it noted in
    // SaveEndProc, because a host finds its own state again through them.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(host.beginSlots[i], host.endSlots[i]) << "slot " << i;
    expectBracketsClosed(host, k, true, "full save");
}

TEST(Save, PacksBlueGreenRedRowsIntoWords)
{
    testkernel::Scope scope;
    testhost::SaveHost host("out.cin", 2, 1);
    // Two pixels. The first, 200 100 50, is stored last byte first as samples 200, 400, 800 and
    // gives 32 19 0C 80; the second gives 01 20 0F F0. The words follow each other without
    // padding.
    host.rows = {{0xC8, 0x64, 0x32, 0xFF, 0x80, 0x01}};
    ASSERT_EQ(host.save(), RC_SUCCESS);
    const Bytes &file = savedFile(scope);
    EXPECT_EQ(Bytes(file.begin() + 2048, file.end()), (Bytes{0x32, 0x19, 0x0C, 0x80, 0x01, 0x20, 0x0F, 0xF0}));
}

TEST(Save, FetchesRowsInTheOrderTheOrientationGives)
{
    // Only ORIENT_TOP_LEFT fetches upwards from row 0. The other values tried, 0, 99 and -1 among
    // them, start at the last row.
    struct Case {
        int32_t orientation;
        std::vector<int32_t> order;
    } cases[] = {{ORIENT_TOP_LEFT, {0, 1, 2}},     {ORIENT_TOP_RIGHT, {2, 1, 0}}, {ORIENT_BOTTOM_RIGHT, {2, 1, 0}},
                 {ORIENT_BOTTOM_LEFT, {2, 1, 0}}, {0, {2, 1, 0}},                {99, {2, 1, 0}},
                 {-1, {2, 1, 0}}};
    for (const Case &c : cases) {
        testkernel::Scope scope;
        testhost::SaveHost host("out.cin", 1, 3, c.orientation);
        ASSERT_EQ(host.save(), RC_SUCCESS);
        EXPECT_EQ(host.fetched, c.order) << "orientation " << c.orientation;
        // File rows follow the fetch order; each is one word for a 1-pixel row.
        const Bytes &file = savedFile(scope);
        ASSERT_EQ(file.size(), 2048u + 12u);
        // A word begins with the top 8 bits of its first sample, which is the last byte of the
        // fetched pixel, hence index 2.
        for (size_t k = 0; k < 3; ++k)
            EXPECT_EQ(file[2048 + 4 * k], testhost::SaveHost::patternByte(c.order[k], 2)) << k;
    }
}

TEST(Save, EmptyBitmaps)
{
    // Width 0 with height 3 still fetches three rows, each adding no bytes to the file; height 0
    // fetches none.
    struct Case {
        int32_t w, h;
        size_t fetches;
    } cases[] = {{5, 0, 0}, {0, 3, 3}, {0, 0, 0}};
    for (const Case &c : cases) {
        testkernel::Scope scope;
        testhost::SaveHost host("out.cin", c.w, c.h);
        EXPECT_EQ(host.save(), RC_SUCCESS);
        EXPECT_EQ(host.fetched.size(), c.fetches);
        EXPECT_EQ(savedFile(scope).size(), 2048u);
        expectBracketsClosed(host, scope.kernel(), true, "empty");
    }
}

TEST(Save, RefusesBadBitmapsBeforeAnyCallback)
{
    // The depth is tested before the size: 32 bits with width -1 reports the depth. Width
    // 0x20000000 is the first whose packed row, 4 * 2^29 = 2^31 bytes, no longer fits an int32_t.
    struct Case {
        int32_t bitsPerPixel, w, h, result;
    } cases[] = {{8, 2, 2, RC_BITS_PER_PIXEL},   {16, 2, 2, RC_BITS_PER_PIXEL},  {32, 2, 2, RC_BITS_PER_PIXEL},
                 {32, -1, 2, RC_BITS_PER_PIXEL}, {24, -1, 2, RC_NO_MEMORY},       {24, 2, -1, RC_NO_MEMORY},
                 {24, INT32_MIN, INT32_MIN, RC_NO_MEMORY}, {24, 0x20000000, 1, RC_NO_MEMORY},
                 {24, INT32_MAX, 1, RC_NO_MEMORY}};
    for (const Case &c : cases) {
        testkernel::Scope scope;
        testhost::SaveHost host("out.cin", 1, 1);
        host.bitmap.bitsPerPixel = c.bitsPerPixel;
        host.bitmap.width = c.w;
        host.bitmap.height = c.h;
        EXPECT_EQ(host.save(), c.result);
        EXPECT_EQ(host.begins, 0);
        EXPECT_EQ(host.ends, 0);
        // No event means that the refusal comes before any open or allocation, so there is nothing
        // to undo.
        EXPECT_EQ(scope.kernel().events.size(), 0u);
    }
}

// A failing SaveBeginProc's own value comes back, also when it has left the
// bitmap at a size that cannot be saved (its failure comes first).
TEST(Save, PassesSaveBeginResultsThrough)
{
    for (const bool unsavable : {false, true})
        for (int32_t value : {0, -3, INT32_MIN, 2, 5}) {
            const std::string what = "begin " + std::to_string(value) + (unsavable ? ", height -1" : "");
            testkernel::Scope scope;
            testhost::SaveHost host("out.cin", 2, 2);
            host.beginResult = value;
            // A 2 x 2 save fetches only rows 0 and 1, so this limit is out of reach for the cases
            // that are meant to succeed.
            host.refuseAt = 4; // ends a save that would fetch rows without end
            host.refuseWith = -99;
            if (unsavable) host.prepare = [](HostBitmap &bitmap) { bitmap.height = -1; };
            const bool goesOn = value >= 1 && !unsavable;
            // Any value from 1 up lets the save go on, and the result is then RC_SUCCESS, not the
            // 2 or 5 itself. Below 1 the value is returned as it is: -3 with height -1 gives -3,
            // not RC_NO_MEMORY.
            EXPECT_EQ(host.save(), goesOn ? RC_SUCCESS : value >= 1 ? RC_NO_MEMORY : value) << what;
            EXPECT_EQ(host.begins, 1) << what;
            EXPECT_EQ(scope.kernel().opens, goesOn ? 1 : 0) << what;
            // A save stopped at this stage must not leave even an empty file, so the open has to
            // come after both checks.
            EXPECT_EQ(scope.kernel().files.count("out.cin"), goesOn ? 1u : 0u) << what;
            for (int i = 0; i < 4; ++i) EXPECT_EQ(host.beginSlots[i], host.endSlots[i]) << what;
            expectBracketsClosed(host, scope.kernel(), goesOn, what);
        }
}

TEST(Save, FailedOpenIsAFailedCreate)
{
    testkernel::Scope scope;
    scope.kernel().failOpenAt = 1;
    testhost::SaveHost host("out.cin", 2, 2);
    EXPECT_EQ(host.save(), RC_FILE_CREATE);
    EXPECT_EQ(host.begins, 1);
    // SaveEndProc is still due, since SaveBeginProc had succeeded; only the close falls away, as
    // there is no handle.
    EXPECT_EQ(host.ends, 1);
    EXPECT_TRUE(host.fetched.empty());
    expectBracketsClosed(host, scope.kernel(), false, "open");
}

TEST(Save, HoldsTheSizeRuleForTheBitmapAsSaveBeginLeftIt)
{
    // Each save starts from a valid 2 x 2 bitmap, which passes the first size check, and becomes
    // unsavable during SaveBeginProc. The size therefore has to be checked again afterwards.
    // Unlike a bitmap refused at the start, this one has one begin and one end.
    struct Case {
        const char *what;
        int32_t width, height, orientation;
    } refused[] = {
        {"height -1, top down", 2, -1, ORIENT_TOP_LEFT},
        {"height -1, bottom up", 2, -1, ORIENT_BOTTOM_LEFT},
        {"width -1", -1, 2, ORIENT_TOP_LEFT},
        {"row of 2^31 bytes", 0x20000000, 2, ORIENT_TOP_LEFT},
        {"width INT32_MAX", INT32_MAX, 1, ORIENT_TOP_LEFT},
    };
    for (const Case &c : refused) {
        testkernel::Scope scope;
        testhost::SaveHost host("out.cin", 2, 2, c.orientation);
        host.refuseAt = 4; // ends a save that would fetch rows without end
        host.refuseWith = -99;
        host.prepare = [&](HostBitmap &bitmap) {
            bitmap.width = c.width;
            bitmap.height = c.height;
        };
        EXPECT_EQ(host.save(), RC_NO_MEMORY) << c.what;
        EXPECT_EQ(host.begins, 1) << c.what;
        EXPECT_EQ(host.ends, 1) << c.what;
        EXPECT_TRUE(host.fetched.empty()) << c.what;
        EXPECT_EQ(scope.kernel().opens, 0) << c.what;
        EXPECT_TRUE(scope.kernel().files.empty()) << c.what;
        expectBracketsClosed(host, scope.kernel(), false, c.what);
    }

    // A size that fits is saved as prepared: 2 x 2 made 1 x 3.
    testkernel::Scope scope;
    testhost::SaveHost host("out.cin", 2, 2);
    host.prepare = [](HostBitmap &bitmap) {
        bitmap.width = 1;
        bitmap.height = 3;
    };
    ASSERT_EQ(host.save(), RC_SUCCESS);
    EXPECT_EQ(host.fetched, (std::vector<int32_t>{0, 1, 2}));
    const Bytes &file = savedFile(scope);
    ASSERT_EQ(file.size(), 2048u + 12u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 2048), expectedHeader(1, 3));
    expectBracketsClosed(host, scope.kernel(), true, "resized");
}

TEST(Save, StopsAtEveryShortWriteAndKeepsWhatWasWritten)
{
    // Five header writes, then one per row.
    const size_t sizes[] = {192, 488, 32, 312, 1024, 12, 12};
    for (int k = 1; k <= 7; ++k) {
        // One byte missing, or more than the largest write holds, which leaves nothing of that
        // write.
        for (int32_t shortBy : {1, 100000}) {
            testkernel::Scope scope;
            scope.kernel().failWriteAt = k;
            scope.kernel().shortBy = shortBy;
            testhost::SaveHost host("out.cin", 3, 2);
            std::string what = "write " + std::to_string(k);
            EXPECT_EQ(host.save(), RC_FILE_WRITE) << what;
            EXPECT_EQ(scope.kernel().writes, k) << what << ": no write after the short one";
            // Example: write 3 short by 1 keeps 31 bytes of its 32, plus 192 + 488 before it, 711
            // in all. Short by 100000 it keeps 0 + 680.
            size_t kept = sizes[k - 1] - std::min(sizes[k - 1], (size_t)shortBy);
            for (int i = 0; i < k - 1; ++i) kept += sizes[i];
            EXPECT_EQ(savedFile(scope).size(), kept) << what;
            expectBracketsClosed(host, scope.kernel(), true, what);
        }
    }
}

TEST(Save, NoPackedRowMeansNoMemory)
{
    // Height 0 needs no row, yet the block is requested all the same and its failure ends the
    // save. The header is already written by then.
    for (int32_t height : {0, 2}) {
        testkernel::Scope scope;
        scope.kernel().failAllocAt = 1;
        testhost::SaveHost host("out.cin", 3, height);
        EXPECT_EQ(host.save(), RC_NO_MEMORY);
        EXPECT_TRUE(host.fetched.empty());
        EXPECT_EQ(savedFile(scope).size(), 2048u);
        expectBracketsClosed(host, scope.kernel(), true, "alloc");
    }
}

TEST(Save, PassesARefusedRowThrough)
{
    // Unlike SaveBeginProc, the row fetch may not answer with just any positive value: 2 stops the
    // save as 0 and -7 do.
    for (int32_t value : {2, 0, -7}) {
        testkernel::Scope scope;
        testhost::SaveHost host("out.cin", 3, 4);
        host.refuseAt = 1;
        host.refuseWith = value;
        EXPECT_EQ(host.save(), value);
        // The refused row counts as fetched but is not written, so only row 0 adds its 12 bytes.
        EXPECT_EQ(host.fetched.size(), 2u);
        EXPECT_EQ(savedFile(scope).size(), 2048u + 12u); // the header and one row
        expectBracketsClosed(host, scope.kernel(), true, "refused row");
    }
}

TEST(Save, LoadsBack)
{
    for (int32_t orientation : {ORIENT_TOP_LEFT, ORIENT_BOTTOM_LEFT}) {
        testkernel::Scope scope;
        const int32_t w = 5, h = 3;
        testhost::SaveHost saver("out.cin", w, h, orientation);
        ASSERT_EQ(saver.save(), RC_SUCCESS);
        const Bytes &file = savedFile(scope);
        ASSERT_EQ(file.size(), 2048u + 4u * w * h);

        // What the information query and the header reader see.
        CinReadInfo info{};
        uint8_t fileBlock[192], imageBlock[488];
        // This handle belongs to the test, not to the module, and is closed below before the
        // loader opens the file again.
        info.handle = scope.kernel().openForHost("out.cin");
        ASSERT_EQ(cinReadFileInfo(&info, fileBlock), RC_SUCCESS);
        ASSERT_EQ(cinReadImageInfo(&info, imageBlock), RC_SUCCESS);
        // Copies: the packed record's fields may be unaligned for a reference.
        EXPECT_EQ(uint32_t{info.width}, (uint32_t)w);
        EXPECT_EQ(uint32_t{info.height}, (uint32_t)h);
        EXPECT_EQ(int{info.bitsPerSample}, 10);
        // The file is marked top left for both orientations, because the save has already put the
        // rows in top-down order.
        EXPECT_EQ(int32_t{info.orientation}, ORIENT_TOP_LEFT);
        EXPECT_EQ(uint32_t{info.imageDataOffset}, 2048u);
        hostFileClose(info.handle);

        testhost::LoadHost loader("out.cin", w, h);
        ASSERT_EQ(loader.load(), RC_SUCCESS);
        EXPECT_EQ(loader.bitmap.orientation, ORIENT_TOP_LEFT);
        ASSERT_EQ(loader.deliveries.size(), (size_t)h);
        for (int32_t r = 0; r < h; ++r) {
            // A bottom-up bitmap was fetched from its last row, so with h = 3 delivered row 0 is
            // bitmap row 2.
            int32_t bitmapRow = orientation == ORIENT_TOP_LEFT ? r : h - 1 - r;
            const Bytes &row = loader.deliveries[(size_t)r].row;
            for (size_t px = 0; px < (size_t)w; ++px) {
                // A fetched (x, y, z) comes back as (z, y, x).
                for (size_t c = 0; c < 3; ++c)
                    EXPECT_EQ(row[3 * px + c], testhost::SaveHost::patternByte(bitmapRow, 3 * px + 2 - c))
                        << "row " << r << " pixel " << px;
            }
        }
    }
}

} // namespace
