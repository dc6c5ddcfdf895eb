// The load's fuzz check: the host's bitmap, faults and refusals from control bytes; every row checked.
#include "fuzz/FuzzChecks.h"

#include <climits>
#include <cstring>
#include <vector>

#include "fuzz/FuzzOracle.h"
#include "host/FilterEntry.h"

namespace cinfuzz {
namespace {

using testkernel::Kernel;

// Control bytes choose a host bitmap, at most one fault and the callback's answers; the rest of
// the input is the image file. runLoad puts that file in a test kernel and calls fltLoad, and
// deliverRow checks each row against samples it decodes itself. expectLoad separately works out
// the result and row count, which runLoad compares with what happened, together with the bitmap,
// the blocks and the handles. deliverRow and expectLoad must apply the same refusal and row limit
// in the same order, or good loads are reported. A check returns an empty string on success and
// otherwise a description of the failure.
struct LoadControl {
    int32_t bitmapHeight;
    int faultKind; // 0 none, 1 allocation, 2 read, 3 open
    int faultAt;
    int32_t shortBy;
    int refuseAt; // delivery number answered with refuseWith; -1 never
    int32_t refuseWith;
    bool badDepth, noName;
};

LoadControl loadControl(const uint8_t *c, uint32_t headerHeight)
{
    LoadControl lc;
    // Code 0 gives a bitmap as tall as the file; 1 and 2 make it one row shorter or taller, in
    // unsigned arithmetic so that height 0 less 1 wraps and becomes -1. The default gives small
    // heights of either sign: 3 gives -125, 128 gives 0 and 255 gives 127.
    switch (c[0]) {
    case 0: lc.bitmapHeight = (int32_t)headerHeight; break;
    case 1: lc.bitmapHeight = (int32_t)(headerHeight - 1); break;
    case 2: lc.bitmapHeight = (int32_t)(headerHeight + 1); break;
    case 253: lc.bitmapHeight = INT32_MIN; break;
    case 254: lc.bitmapHeight = INT32_MAX; break;
    default: lc.bitmapHeight = (int32_t)c[0] - 128; break;
    }
    lc.faultKind = c[1] & 3;
    lc.faultAt = c[2];
    // At least one byte is always missing, so a chosen short read is never a complete one.
    lc.shortBy = c[3] == 255 ? INT32_MAX : c[3] + 1;
    // Stored one higher than used: byte 0 means no refusal and byte 3 refuses delivery 2, the
    // third row.
    lc.refuseAt = (int)c[4] - 1;
    lc.refuseWith = kRefusals[c[5] & 7];
    lc.badDepth = c[6] & 1;
    lc.noName = c[6] & 2;
    return lc;
}

// What a load must answer, worked out from the bytes and the host's choices
// with no fault injected: the result and the number of rows delivered.
struct LoadOutcome {
    int32_t result = RC_SUCCESS;
    int64_t rows = 0;
    bool reachedData = false; // the orientation was stored in the bitmap
};

LoadOutcome expectLoad(const std::vector<uint8_t> &file, const Header &h, const LoadControl &lc)
{
    LoadOutcome out;
    // The order decides which error wins when several apply: depth, then name, then whatever the
    // header gives.
    if (lc.badDepth) out.result = RC_BITS_PER_PIXEL;
    else if (lc.noName) out.result = RC_NO_FILE_NAME;
    else out.result = h.result;
    if (out.result != RC_SUCCESS) return out;
    // Set before the interleave test, because an unknown interleave is refused only after the
    // orientation has been stored.
    out.reachedData = true;
    if (h.interleave > 2) {
        out.result = RC_FILE_FORMAT;
        return out;
    }
    // readHeader has bounded 4 * width * height by INT32_MAX, so the products below cannot
    // overflow.
    const uint64_t w = h.width, pixels = w * h.height;
    int64_t live = 0;
    auto grant = [&](uint64_t n) {
        if (live + (int64_t)n > kHostMemory) return false;
        live += (int64_t)n;
        return true;
    };
    // Data past the end of the file is a short read (a read of 0 bytes never is).
    auto readable = [&](uint64_t at, uint64_t n) { return n == 0 || at + n <= file.size(); };
    const int32_t rows = (int32_t)h.height; // 0 or less: no rows
    uint64_t at = h.dataOffset;
    // Planar data is held whole: 4 bytes a pixel packed, 3 unpacked and 1 for each of three
    // planes, 10 in all, plus one row. With enough file, 2592 x 2592 passes the read with
    // 47,029,248 bytes live, but the third plane would bring it to 67,184,640, over the 67,108,864
    // granted. A short file is noticed before the planes are asked for, so it gives RC_FILE_READ
    // instead.
    if (h.interleave == 2) {
        if (!grant(4 * pixels) || !grant(3 * pixels)) out.result = RC_NO_MEMORY;
        else if (!readable(at, 4 * pixels)) out.result = RC_FILE_READ;
        else if (!grant(pixels) || !grant(pixels) || !grant(pixels) || !grant(3 * w))
            out.result = RC_NO_MEMORY;
    } else if (!grant(4 * w) || !grant(3 * w)) {
        out.result = RC_NO_MEMORY;
    }
    if (out.result != RC_SUCCESS) return out;
    for (int32_t r = 0; r < rows; ++r) {
        if (h.interleave != 2) {
            if (!readable(at, 4 * w)) {
                out.result = RC_FILE_READ;
                return out;
            }
            at += 4 * w;
            if (h.interleave == 1) {
                // These three blocks live for one row only, so they are given back below and do
                // not add up over the rows.
                if (!grant(w) || !grant(w) || !grant(w)) {
                    out.result = RC_NO_MEMORY;
                    return out;
                }
                live -= (int64_t)(3 * w);
            }
        }
        // A refused row still counts as delivered, as in deliverRow: refusing delivery 2 gives 3
        // rows.
        ++out.rows;
        if (r == lc.refuseAt) out.result = lc.refuseWith;
        else if (r == kMaxRows - 1) out.result = kHostStop;
        if (out.result != RC_SUCCESS) return out;
    }
    return out;
}

// Top 8 bits of sample 0, 1 or 2 of a packed word.
uint8_t sampleOf(uint32_t word, uint64_t which)
{
    // The samples are 10 bits wide from the top of the word, so the shifts are 24, 14 and 4, and
    // the cast drops the bits of the samples before.
    return (uint8_t)(word >> (24 - 10 * which));
}

// One run's state, which deliverRow reaches through the request's user data. It only borrows the
// file, which must outlive the load.
struct LoadState {
    HostBitmap bitmap;
    const std::vector<uint8_t> *file;
    Header header;
    LoadControl control;
    int64_t rows = 0;
    std::string failure;
};

// deliverRow compares the context it receives with this value, so a load that passes on anything
// else is reported.
constexpr uintptr_t kDeliverContext = 0xC0C0;

// Sample `index` of the file's sample stream, or false past the end.
bool streamSample(const LoadState &s, uint64_t index, uint8_t &value)
{
    // Three samples share a 4-byte word: sample 7 is in word 2, 8 bytes in, at position 1. The sum
    // is 64-bit, so an offset near 2^32 does not wrap back into the file.
    const uint64_t at = s.header.dataOffset + index / 3 * 4;
    if (at + 4 > s.file->size()) return false;
    value = sampleOf(be32(s.file->data() + at), index % 3);
    return true;
}

// The row the file holds at rowIndex, as the host must receive it.
bool fileRow(const LoadState &s, int32_t rowIndex, std::vector<uint8_t> &row)
{
    const uint64_t w = s.header.width, r = (uint64_t)rowIndex, plane = w * s.header.height;
    row.resize(3 * w);
    for (uint64_t k = 0; k < w; ++k)
        for (uint64_t c = 0; c < 3; ++c) {
            uint64_t index;
            // For width 5 and height 4, row 1, pixel 3, channel 1 is sample 25 by pixel, 23 by
            // line and 28 by plane. Planes follow each other without padding, so here plane 1
            // starts at sample 20, the last one of word 6.
            switch (s.header.interleave) {
            case 0: index = 3 * (r * w + k) + c; break;
            case 1: index = 3 * r * w + c * w + k; break;
            default: index = c * plane + r * w + k; break;
            }
            if (!streamSample(s, index, row[3 * k + c])) return false;
        }
    return true;
}

int32_t HOST_CALL deliverRow(uintptr_t context, HostBitmap *bitmap, uint8_t *row, int32_t flags,
                             int32_t rowIndex, int32_t rowCount, uintptr_t userData)
{
    auto &s = *reinterpret_cast<LoadState *>(userData);
    // The answer only ends the load; runLoad looks at the stored message before it looks at the
    // result.
    auto fail = [&](const std::string &what) {
        s.failure = "row " + str(rowIndex) + ": " + what;
        return kHarnessStop;
    };
    if (context != kDeliverContext || bitmap != &s.bitmap || rowCount != 1)
        return fail("wrong context, bitmap or row count");
    // Rows must come in sequence from 0, with none skipped or repeated.
    if (rowIndex != s.rows) return fail("expected row index " + str(s.rows));
    if (rowIndex >= (int32_t)s.header.height) return fail("more rows than the header has");
    // The last-row flag follows the host bitmap's height, not the file's: with a bitmap of 3 and a
    // file of 4 rows, row 2 carries it and row 3 does not. The 64-bit subtraction keeps INT32_MIN
    // from overflowing.
    int32_t expectedFlags = ROW_FLAG_ALWAYS | (rowIndex == 0 ? ROW_FLAG_FIRST : 0) |
                            ((int64_t)rowIndex == (int64_t)bitmap->height - 1 ? ROW_FLAG_LAST : 0);
    if (flags != expectedFlags) return fail("flags " + str(flags) + ", expected " + str(expectedFlags));
    if (bitmap->orientation != s.header.orientation || bitmap->colorOrder != 0)
        return fail("orientation or colour order not set before the first row");
    std::vector<uint8_t> expected;
    if (!fileRow(s, rowIndex, expected)) return fail("delivered, but its data lies past the end of the file");
    // A row of width 0 has nothing to compare, and its vector may have a null data pointer.
    if (!expected.empty() && std::memcmp(row, expected.data(), expected.size()) != 0)
        return fail("pixels differ from the file's");
    const int64_t n = s.rows++;
    if (n == s.control.refuseAt) return s.control.refuseWith;
    if (n == kMaxRows - 1) return kHostStop;
    return 1;
}

std::string runLoad(const std::vector<uint8_t> &file, const LoadControl &lc, Counts &counts)
{
    testkernel::Scope scope;
    Kernel &k = scope.kernel();
    prepareKernel(k);
    k.files[kFileName] = file;

    LoadState s;
    s.file = &file;
    s.header = readHeader(file, true);
    s.control = lc;
    // A known pattern fills the bitmap, so that a write to a field the load should leave alone
    // shows in the final comparison.
    std::memset(&s.bitmap, 0x77, sizeof s.bitmap);
    s.bitmap.bitsPerPixel = lc.badDepth ? 32 : 24;
    s.bitmap.height = lc.bitmapHeight;
    s.bitmap.orientation = -1;
    s.bitmap.colorOrder = -1;
    const HostBitmap before = s.bitmap;
    injectFault(k, lc.faultKind, lc.faultAt, lc.shortBy, Transfer::Reads);

    FltLoadRequest request;
    // Fields not set below hold this pattern rather than a convenient zero.
    std::memset(&request, 0x5A, sizeof request);
    request.fileName = lc.noName ? nullptr : kFileName;
    request.bitmap = &s.bitmap;
    request.rowDeliver = deliverRow;
    request.deliverUserData = reinterpret_cast<uintptr_t>(&s);
    request.deliverContext = kDeliverContext;

    const int32_t result = fltLoad(&request);
    counts.allocs = k.allocs;
    counts.reads = k.reads;
    counts.writes = k.writes;
    // This comes first, since after a harness stop the result says nothing more.
    if (!s.failure.empty()) return s.failure;
    if (std::string f = kernelFault(k); !f.empty()) return f;
    if (k.openHandleCount() != 0 || k.closes != (int)k.handles.size())
        return "a handle the load opened was not closed exactly once";
    // A failed open counts as well, so one is expected even when the open is the injected fault.
    if (k.opens != (lc.badDepth || lc.noName ? 0 : 1)) return "the load opened " + str(k.opens) + " times";

    const LoadOutcome expected = expectLoad(file, s.header, lc);
    if (s.rows > expected.rows) return "more rows than expected";
    // A chosen fault may never be reached, for example read 200 of a small file; the run must then
    // match the fault-free prediction in full.
    if (k.faultsHit) {
        // Up to the fault the load ran as without it; the fault then decides.
        static constexpr int32_t byFault[4] = {0, RC_NO_MEMORY, RC_FILE_READ, RC_FILE_OPEN};
        if (result != byFault[lc.faultKind]) return "result " + str(result);
        return {};
    }
    if (result != expected.result || s.rows != expected.rows)
        return "fltLoad returned " + str(result) + " after " + str(s.rows) + " rows, expected " +
               str(expected.result) + " after " + str(expected.rows);
    // The only permitted changes are put into the copy taken before the call, so a change to any
    // other field is a failure.
    HostBitmap after = before;
    if (expected.reachedData) {
        after.orientation = s.header.orientation;
        after.colorOrder = 0;
    }
    if (std::memcmp(&after, &s.bitmap, sizeof after) != 0) return "bitmap fields touched wrongly";
    return {};
}

} // namespace

std::string checkLoad(const uint8_t *data, size_t size)
{
    // Input shorter than the control bytes leaves zeros, which mean a matching bitmap, no fault
    // and no refusal.
    uint8_t control[kLoadControlBytes] = {};
    const size_t skip = takeControl(data, size, control, kLoadControlBytes);
    const std::vector<uint8_t> file(data + skip, data + size);
    // The height is taken unchecked from bytes 204 to 207, just to size the bitmap; readHeader
    // judges it later.
    const LoadControl lc = loadControl(control, file.size() >= 208 ? be32(&file[204]) : 0);
    Counts counts;
    if (std::string f = runLoad(file, lc, counts); !f.empty()) return faultName(lc.faultKind, lc.faultAt) + f;
    // The sweep is bounded by the calls the fault-free run counted: 2 allocations and 12 reads
    // would give 2 + 8 further runs.
    if (lc.faultKind != 0) return {};
    // A load with no fault chosen is also run with each of its first
    // allocations and reads failing in turn.
    for (int kind : {1, 2})
        for (int call = 1; call <= kSweep && call <= (kind == 1 ? counts.allocs : counts.reads); ++call) {
            LoadControl faulty = lc;
            faulty.faultKind = kind;
            faulty.faultAt = call;
            faulty.shortBy = 1;
            Counts ignored;
            if (std::string f = runLoad(file, faulty, ignored); !f.empty()) return faultName(kind, call) + f;
        }
    return {};
}

} // namespace cinfuzz
