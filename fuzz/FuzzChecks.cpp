/*
 * Runs the filter's information query, load and save against an in-memory kernel and compares all
 * that happened with an expectation worked out separately from the same bytes. The input is split
 * into control bytes, which choose the host's behaviour and one injected fault, and the bytes of
 * the file or of the bitmap rows. During a load or save the callbacks check each call as it comes,
 * note a fault in a shared state record and stop the run. Afterwards the run's checks look at that
 * record first, then at the kernel's blocks and handles, then at the result. Fault-free loads and
 * saves are repeated with their early calls failing one by one.
 */
#include "fuzz/FuzzChecks.h"

#include <climits>
#include <cstring>
#include <vector>

#include "Common/Io/CinIo.h"
#include "tests/support/TestKernel.h"
#include "host/FilterEntry.h"

namespace cinfuzz {
namespace {

using testkernel::Kernel;

// The fuzz host's own limits, a host's choices: it grants at most this much
// live memory at once (so a header asking for gigabytes gets RC_NO_MEMORY
// instead of exhausting the fuzzer), and it stops a load after this many
// rows, or a save after this many rows or bytes fetched, with kHostStop.
// Without the row limit a header of width 0 and a huge height, which is
// valid and delivers that many empty rows, would run for minutes.
constexpr int64_t kHostMemory = int64_t(64) << 20;
// A load is stopped by the answer to its 256th row, which still counts as delivered. A save gets
// up to 256 rows and is stopped at the fetch after them.
constexpr int kMaxRows = 256;
constexpr int64_t kMaxFetchedBytes = int64_t(256) << 10;
constexpr int32_t kHostStop = -4242;
// What the harness's callbacks answer once they have seen a fault of the
// filter's; the check then reports the fault itself.
constexpr int32_t kHarnessStop = -31337;

const char *const kFileName = "fuzz.cin";

// Values a refusing callback answers with: anything but 1, the codes of the
// filter itself included.
constexpr int32_t kRefusals[8] = {0, 2, -1, -7, -9, 1000, INT32_MIN, INT32_MAX};

std::string str(int64_t v) { return std::to_string(v); }

// The casts come before the shifts because a byte promoted to int would overflow when 0x80 or more
// is shifted left by 24.
uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void prepareKernel(Kernel &k)
{
    k.logEvents = false;
    k.requiredTag = CIN_SOURCE_TAG;
    k.maxLiveBytes = kHostMemory;
}

// Bad frees, bad handles and tags, blocks left live: what any call must avoid.
std::string kernelFault(const Kernel &k)
{
    // Only the first error is reported, and it takes precedence over blocks still live.
    if (!k.errors.empty()) return "kernel: " + k.errors.front();
    if (!k.live.empty()) return "kernel: " + str((int64_t)k.live.size()) + " block(s) never released";
    return {};
}

// ---------------------------------------------------------------------------
// An independent reading of the header, from the bytes alone: what the
// information query and the load must answer before any pixel is read.
struct Header {
    // On a failure found before the size check passes, the other fields stay 0 and only the result
    // has meaning.
    int32_t result = RC_SUCCESS;
    uint32_t width = 0, height = 0, dataOffset = 0;
    int32_t orientation = 0;
    uint8_t interleave = 0;
};

// Codes 4 to 7 repeat the orientations of 0 to 3, so 6 gives ORIENT_TOP_RIGHT like 2. Anything
// above 7 falls back to ORIENT_BOTTOM_LEFT before the table is indexed.
int32_t hostOrientation(uint8_t code)
{
    static constexpr int32_t byCode[8] = {ORIENT_TOP_LEFT,     ORIENT_BOTTOM_LEFT, ORIENT_TOP_RIGHT,
                                          ORIENT_BOTTOM_RIGHT, ORIENT_TOP_LEFT,    ORIENT_BOTTOM_LEFT,
                                          ORIENT_TOP_RIGHT,    ORIENT_BOTTOM_RIGHT};
    return code > 7 ? ORIENT_BOTTOM_LEFT : byCode[code];
}

// The order of the tests decides which code wins when several things are wrong. With a bad magic,
// 100 bytes give RC_FILE_READ but 300 bytes give RC_FILE_FORMAT; 300 bytes with good magic and
// version give RC_FILE_READ again, being fewer than 680. Each size test also guards the indexing
// that follows it.
Header readHeader(const std::vector<uint8_t> &f, bool withDataFormat)
{
    Header h;
    static constexpr uint8_t magic[4] = {0x80, 0x2A, 0x5F, 0xD7};
    static constexpr uint8_t version[5] = {'V', '4', '.', '5', 0};
    if (f.size() < 192) h.result = RC_FILE_READ;
    else if (std::memcmp(f.data(), magic, 4) != 0) h.result = RC_FILE_FORMAT;
    else if (std::memcmp(f.data() + 24, version, 5) != 0) h.result = RC_FILE_VERSION;
    else if (f.size() < 680) h.result = RC_FILE_READ;
    else if (f[198] != 10) h.result = RC_BITS_PER_PIXEL;
    if (h.result != RC_SUCCESS) return h;
    const uint32_t w = be32(&f[200]), hgt = be32(&f[204]);
    const uint64_t rowBytes = 4 * (uint64_t)w;
    // Dividing instead of multiplying keeps the test free of overflow, and a height of 0 skips the
    // division. Width 0x10000000 makes rows of 1073741824 bytes: height 1 passes, height 2 fails
    // because INT32_MAX / 2 is 1073741823. Width 0 passes with any height, even one above
    // INT32_MAX.
    if (rowBytes > INT32_MAX || (hgt && rowBytes > INT32_MAX / hgt)) {
        h.result = RC_FILE_FORMAT;
        return h;
    }
    h.width = w;
    h.height = hgt;
    h.orientation = hostOrientation(f[192]);
    h.dataOffset = be32(&f[4]);
    // Only a load needs the byte at 680. A sound file of 700 bytes therefore satisfies the
    // information query, while a load of it must answer RC_FILE_READ.
    if (withDataFormat) {
        if (f.size() < 712) h.result = RC_FILE_READ;
        else h.interleave = f[680];
    }
    return h;
}

// ---------------------------------------------------------------------------
// Information query.

std::string checkInfoOnce(Kernel &k, int32_t handle, const std::vector<uint8_t> &file)
{
    HostFileInfo info;
    // The fill makes stray writes visible: the whole record is compared later, so a byte changed
    // outside the expected fields shows up, and so does any change on failure.
    std::memset(&info, 0xA5, sizeof info);
    const HostFileInfo before = info;
    // The three words differ, so a query that copies the wrong one, such as the first, is caught.
    const uint32_t aux[3] = {0x11111111u, 0xA0A1A2A3u, 0xB0B1B2B3u};
    FltInfoRequest request;
    // Fields not set below hold a junk pattern rather than zeros, so a filter that relies on one
    // of them does not get a convenient 0.
    std::memset(&request, 0x5A, sizeof request);
    request.fileHandle = handle;
    request.fileInfo = &info;
    request.auxRecord = aux;

    const int32_t result = fltInfo(&request);
    const Header h = readHeader(file, false);
    if (result != h.result) return "fltInfo returned " + str(result) + ", expected " + str(h.result);

    HostFileInfo expected = before;
    // imageSize for width 5 and height 2 is 32: 15 + 3 is 18, divided by 4 gives 4, times 4 gives
    // 16 bytes a row. A row takes at most 4 x width bytes, which readHeader has already bounded
    // for the whole image.
    if (h.result == RC_SUCCESS) {
        expected.format = FILE_FORMAT_CIN;
        expected.width = h.width;
        expected.height = h.height;
        expected.bitsPerPixel = 24;
        expected.orientation = h.orientation;
        expected.colorOrder = 0;
        expected.auxValue1 = aux[1];
        expected.auxValue2 = aux[2];
        // 4 x ceil(3 x width / 4) bytes a row; within the size limit the whole fits 32 bits.
        expected.imageSize = (uint32_t)((3ull * h.width + 3u) / 4u * 4u * h.height);
    }
    if (std::memcmp(&info, &expected, sizeof info) != 0)
        return result == RC_SUCCESS ? "fltInfo wrote HostFileInfo wrongly"
                                    : "fltInfo touched HostFileInfo on failure";
    if (std::string f = kernelFault(k); !f.empty()) return f;
    // These counters must stand for the filter's own calls: the host's open in checkInfo may not
    // show in k.opens, or each query would be reported.
    if (k.allocs || k.opens || k.closes) return "fltInfo allocated, opened or closed";
    if (!k.handles[(size_t)handle].open) return "fltInfo closed the host's handle";
    return {};
}

// ---------------------------------------------------------------------------
// Load.

struct LoadControl {
    int32_t bitmapHeight;
    int faultKind; // 0 none, 1 allocation, 2 read, 3 open
    int faultAt;
    int32_t shortBy;
    int refuseAt; // delivery number answered with refuseWith; -1 never
    int32_t refuseWith;
    bool badDepth, noName;
};

// All-zero bytes give the plain load: the header's own height, no fault, no refusal, the right
// depth and a file name.
LoadControl loadControl(const uint8_t *c, uint32_t headerHeight)
{
    LoadControl lc;
    // The bitmap's height need not agree with the header's, and it is what the last-row flag
    // depends on. One row less puts the flag on the last row but one, and one row more means it is
    // not set at all. Bytes 3 to 252 give -125 to 124.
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
    lc.shortBy = c[3] == 255 ? INT32_MAX : c[3] + 1;
    // Byte 0 means no refusal and byte 1 refuses row 0. The highest, 254, still comes before row
    // 255, where the host stops by itself.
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

// Follows the load step by step, because the order of its checks, allocations and reads decides
// both the result and how many rows came first. Depth is tested before the name, and both before
// the file is opened, so runLoad expects no open for either.
LoadOutcome expectLoad(const std::vector<uint8_t> &file, const Header &h, const LoadControl &lc)
{
    LoadOutcome out;
    if (lc.badDepth) out.result = RC_BITS_PER_PIXEL;
    else if (lc.noName) out.result = RC_NO_FILE_NAME;
    else out.result = h.result;
    if (out.result != RC_SUCCESS) return out;
    // Set before the interleave is tested: a load that rejects the interleave has already stored
    // the orientation in the bitmap.
    out.reachedData = true;
    if (h.interleave > 2) {
        out.result = RC_FILE_FORMAT;
        return out;
    }
    const uint64_t w = h.width, pixels = w * h.height;
    // Tracks the bytes the filter holds at this point. A refused grant leaves the total as it was.
    int64_t live = 0;
    auto grant = [&](uint64_t n) {
        if (live + (int64_t)n > kHostMemory) return false;
        live += (int64_t)n;
        return true;
    };
    // Data past the end of the file is a short read (a read of 0 bytes never is).
    auto readable = [&](uint64_t at, uint64_t n) { return n == 0 || at + n <= file.size(); };
    // A height above INT32_MAX gets this far only with width 0. It turns negative here, so the
    // loop below does not run and the load succeeds without a row.
    const int32_t rows = (int32_t)h.height; // 0 or less: no rows
    // Kept in 64 bits so that an offset near the top of the 32-bit range plus a length cannot wrap
    // round and look readable.
    uint64_t at = h.dataOffset;
    // Planar data is read whole before the first row, three samples to a 4-byte word, so 4 bytes a
    // pixel. The read sits between the allocations: at 2600 x 2600 the first two blocks, 7 bytes a
    // pixel, fit in 64 MiB but 10 do not. A truncated file then gives RC_FILE_READ and a complete
    // one RC_NO_MEMORY.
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
            // Other layouts are read row by row, so a file cut short still delivers the rows
            // before the cut, and those count in the outcome.
            if (!readable(at, 4 * w)) {
                out.result = RC_FILE_READ;
                return out;
            }
            at += 4 * w;
            if (h.interleave == 1) {
                // Line-interleaved rows need three more blocks of one width each, taken after the
                // row is read. A read failure therefore wins over a lack of memory here.
                if (!grant(w) || !grant(w) || !grant(w)) {
                    out.result = RC_NO_MEMORY;
                    return out;
                }
                // The three blocks are given back before the next row, so the need does not grow
                // with the height.
                live -= (int64_t)(3 * w);
            }
        }
        // A refused row counts as delivered, as deliverRow also counts it before answering.
        ++out.rows;
        // The refusal is tested before the row limit, as in deliverRow. It must differ from
        // RC_SUCCESS, or this loop would run on past the row that was refused.
        if (r == lc.refuseAt) out.result = lc.refuseWith;
        else if (r == kMaxRows - 1) out.result = kHostStop;
        if (out.result != RC_SUCCESS) return out;
    }
    return out;
}

// Top 8 bits of sample 0, 1 or 2 of a packed word.
uint8_t sampleOf(uint32_t word, uint64_t which)
{
    // The samples are 10 bits each from the top of the word, so the shifts are 24, 14 and 4. The
    // word 0x12345678 yields 0x12, 0xD1 and 0x67. `which` must be 0 to 2, which callers ensure
    // with a remainder by 3.
    return (uint8_t)(word >> (24 - 10 * which));
}

// Reaches deliverRow through the request's user data. `rows` is both the count so far and the next
// index expected, and a non-empty `failure` outranks whatever result the load returns.
struct LoadState {
    HostBitmap bitmap;
    const std::vector<uint8_t> *file;
    Header header;
    LoadControl control;
    int64_t rows = 0;
    std::string failure;
};

constexpr uintptr_t kDeliverContext = 0xC0C0;

// Sample `index` of the file's sample stream, or false past the end.
bool streamSample(const LoadState &s, uint64_t index, uint8_t &value)
{
    // Three samples share a word, so sample 7 is sample 1 of the word at byte 8 of the data. The
    // whole word must lie in the file, even for its first sample.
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
            // The samples run on without padding. For width 4, height 2, row 1, pixel 2, component
            // 1, the index is 19 pixel-interleaved, 18 line-interleaved and 14 planar. A component
            // may start in the middle of a word: the second plane here begins at sample 8, the
            // last one in word 2.
            uint64_t index;
            switch (s.header.interleave) {
            case 0: index = 3 * (r * w + k) + c; break;
            case 1: index = 3 * r * w + c * w + k; break;
            default: index = c * plane + r * w + k; break;
            }
            if (!streamSample(s, index, row[3 * k + c])) return false;
        }
    return true;
}

// Checks one delivery completely before answering. The index is verified before the row's data is
// looked up, because fileRow needs an index that is not negative and lies within the image.
int32_t HOST_CALL deliverRow(uintptr_t context, HostBitmap *bitmap, uint8_t *row, int32_t flags,
                             int32_t rowIndex, int32_t rowCount, uintptr_t userData)
{
    auto &s = *reinterpret_cast<LoadState *>(userData);
    auto fail = [&](const std::string &what) {
        s.failure = "row " + str(rowIndex) + ": " + what;
        return kHarnessStop;
    };
    if (context != kDeliverContext || bitmap != &s.bitmap || rowCount != 1)
        return fail("wrong context, bitmap or row count");
    if (rowIndex != s.rows) return fail("expected row index " + str(s.rows));
    if (rowIndex >= (int32_t)s.header.height) return fail("more rows than the header has");
    // The last-row flag follows the bitmap's height, not the header's. The subtraction is done in
    // 64 bits because a height of INT32_MIN would overflow in 32. A bitmap of height 1 has both
    // flags on row 0.
    int32_t expectedFlags = ROW_FLAGS_ALWAYS | (rowIndex == 0 ? ROW_FLAG_FIRST : 0) |
                            ((int64_t)rowIndex == (int64_t)bitmap->height - 1 ? ROW_FLAG_LAST : 0);
    if (flags != expectedFlags) return fail("flags " + str(flags) + ", expected " + str(expectedFlags));
    // runLoad presets both fields to -1, so a filter that fills them in only after the rows is
    // noticed here.
    if (bitmap->orientation != s.header.orientation || bitmap->colorOrder != 0)
        return fail("orientation or colour order not set before the first row");
    std::vector<uint8_t> expected;
    if (!fileRow(s, rowIndex, expected)) return fail("delivered, but its data lies past the end of the file");
    // With width 0 there is nothing to compare, and the row pointer is not read.
    if (!expected.empty() && std::memcmp(row, expected.data(), expected.size()) != 0)
        return fail("pixels differ from the file's");
    const int64_t n = s.rows++;
    if (n == s.control.refuseAt) return s.control.refuseWith;
    if (n == kMaxRows - 1) return kHostStop;
    return 1;
}

// ---------------------------------------------------------------------------
// Save.

struct SaveControl {
    int32_t width, height, orientation, beginResult;
    int refuseAt;
    int32_t refuseWith;
    int faultKind; // 0 none, 1 allocation, 2 write, 3 open
    int faultAt;
    int32_t shortBy;
    bool badDepth;
};

// Turns control bytes into mostly small bitmaps, 0 to 32 on a side, with the top eight values kept
// for extreme sizes. Width byte 40 gives 7, and 0xF8 gives -1.
SaveControl saveControl(const uint8_t *c)
{
    // The widths sit on either side of the limits. 0x20000000 makes 4 x width exceed INT32_MAX and
    // is refused at once; 0x1FFFFFFF passes that test but asks for more than kHostMemory;
    // 0x00100000 fits, yet one row exceeds the fetch limit.
    static constexpr int32_t wideSizes[8] = {-1, INT32_MIN, 0x20000000, 0x1FFFFFFF,
                                             INT32_MAX, 0x00100000, 100000, 4096};
    static constexpr int32_t tallSizes[8] = {-1, INT32_MIN, INT32_MAX, 0x40000000, 5000, 4096, 1000, 0};
    static constexpr int32_t orientations[12] = {1, 1, 1, 1, 2, 3, 4, 0, 5, -1, INT32_MIN, INT32_MAX};
    static constexpr int32_t begins[8] = {5, 0, -1, INT32_MIN, 2, INT32_MAX, -12, 1};
    SaveControl sc;
    sc.width = c[0] < 0xF8 ? c[0] % 33 : wideSizes[c[0] - 0xF8];
    sc.height = c[1] < 0xF8 ? c[1] % 33 : tallSizes[c[1] - 0xF8];
    sc.orientation = orientations[c[2] % 12];
    // Answers below 1 end the save, and the others, 2 or 5 for instance, must let it go on just as
    // 1 does.
    sc.beginResult = c[3] < 0xC0 ? 1 : begins[c[3] & 7];
    sc.refuseAt = (int)c[4] - 1;
    sc.refuseWith = kRefusals[c[5] & 7];
    sc.faultKind = c[6] & 3;
    sc.faultAt = c[7];
    sc.shortBy = c[8] == 255 ? INT32_MAX : c[8] + 1;
    sc.badDepth = c[9] & 1;
    return sc;
}

// How many rows the host supplies before it stops the save with kHostStop.
int64_t fetchLimit(int32_t width)
{
    // The byte limit takes over from width 342, where 262144 / 1026 is 255. Width 4096 allows 21
    // rows, and 100000 allows none, so its first fetch is already stopped. Width 0 would divide by
    // zero and uses the row limit.
    const int64_t byBytes = width > 0 ? kMaxFetchedBytes / (3 * (int64_t)width) : kMaxRows;
    return byBytes < kMaxRows ? byBytes : kMaxRows;
}

struct SaveOutcome {
    int32_t result = RC_SUCCESS;
    bool bracketed = false; // SaveBeginProc and SaveEndProc called
    bool opened = false;
};

// Unlike expectLoad this takes the injected fault into account, so runSave can compare the result
// directly. The order of the steps matters: begin callback, open, five writes, one allocation,
// then a fetch and a write for each row.
SaveOutcome expectSave(const SaveControl &sc)
{
    SaveOutcome out;
    const int64_t w = sc.width;
    if (sc.badDepth) out.result = RC_BITS_PER_PIXEL;
    else if (sc.width < 0 || sc.height < 0 || 4 * w > INT32_MAX) out.result = RC_NO_MEMORY;
    if (out.result != RC_SUCCESS) return out;
    // Set before the begin callback's answer is looked at: even when that answer ends the save,
    // the end callback must still be called once, though no file was opened.
    out.bracketed = true;
    if (sc.beginResult < 1) {
        out.result = sc.beginResult;
        return out;
    }
    // Calls are numbered from 1, so a chosen call number of 0 hits nothing.
    auto faultAt = [&](int kind, int call) { return sc.faultKind == kind && sc.faultAt == call; };
    if (faultAt(3, 1)) {
        out.result = RC_FILE_CREATE;
        return out;
    }
    out.opened = true;
    int writes = 0;
    for (int block = 0; block < 5; ++block)
        if (faultAt(2, ++writes)) {
            out.result = RC_FILE_WRITE;
            return out;
        }
    // The row allocation comes after the five leading writes, so a file has been opened by then
    // and must be closed on this failure too.
    if (faultAt(1, 1) || 4 * w > kHostMemory) {
        out.result = RC_NO_MEMORY;
        return out;
    }
    const int64_t limit = fetchLimit(sc.width);
    // Row f is write number 6 + f, so a fault at write 7 strikes after the second fetch. A refused
    // or stopped fetch ends the save before its write. With width 0 the write has no bytes to fall
    // short of and cannot fail.
    for (int32_t f = 0; f < sc.height; ++f) {
        if (f == sc.refuseAt) out.result = sc.refuseWith;
        else if (f == limit) out.result = kHostStop;
        else if (faultAt(2, ++writes) && w > 0) out.result = RC_FILE_WRITE;
        if (out.result != RC_SUCCESS) return out;
    }
    return out;
}

struct SaveState {
    HostBitmap bitmap;
    SaveControl control;
    const uint8_t *bytes; // what the rows are made of
    size_t byteCount;
    std::vector<uint8_t> buffer;
    int begins = 0, ends = 0, fetches = 0;
    void *slots[4] = {};
    std::string failure;
};

constexpr uintptr_t kBeginA = 0xA1, kBeginB = 0xB2, kBeginC = 0xC3, kBeginParam = 0xBE61;
constexpr uintptr_t kFetchContext = 0xFE7C;

// Byte i of bitmap row y: the input's bytes, then a pattern once they run out.
uint8_t bitmapByte(const SaveState &s, int32_t y, uint64_t i)
{
    // The position depends only on row and offset, not on the order of fetching, so
    // deliverSavedRow can compute the same bytes again. For width 4, byte 5 of row 2 is position
    // 29.
    const uint64_t at = (uint64_t)y * 3 * (uint64_t)s.control.width + i;
    return at < s.byteCount ? s.bytes[at] : (uint8_t)(at * 2654435761u >> 13);
}

SaveState *saveStateOf(HostBitmap *bitmap)
{
    // The save callbacks receive no user data, so runSave stores a pointer to the state in the
    // bitmap's host bytes. It is copied out with memcpy because a byte field need not be aligned
    // for a pointer.
    SaveState *s;
    std::memcpy(&s, bitmap->hostBytes0, sizeof s);
    return s;
}

int32_t HOST_CALL saveBegin(HostBitmap *bitmap, uintptr_t *fetchContext, uintptr_t valueA,
                            uintptr_t *beginParam, uint8_t **fetchBuffer, int32_t one,
                            uintptr_t valueB, uintptr_t valueC, uintptr_t *beginData)
{
    SaveState &s = *saveStateOf(bitmap);
    ++s.begins;
    // The addresses are kept before the arguments are checked, so that saveEnd has something to
    // compare with even after a failure here.
    s.slots[0] = fetchContext;
    s.slots[1] = beginParam;
    s.slots[2] = fetchBuffer;
    s.slots[3] = beginData;
    if (valueA != kBeginA || valueB != kBeginB || valueC != kBeginC || one != 1 ||
        *beginParam != kBeginParam || testkernel::current().opens != 0) {
        s.failure = "SaveBeginProc: wrong arguments, or a file opened before it";
        return kHarnessStop;
    }
    // The row buffer is only ever filled if the packed row fitted the host's memory.
    const int64_t w = s.control.width;
    // For a wider row the buffer stays empty. fetchRow then sees that its size does not match the
    // width and reports that the save went on without its memory.
    if (4 * w <= kHostMemory) s.buffer.resize((size_t)(3 * w));
    *fetchContext = kFetchContext;
    *fetchBuffer = s.buffer.data();
    *beginData = 0xDA7A;
    return s.control.beginResult;
}

// Must get the same four addresses as saveBegin, and must come while the file, if one was opened,
// is still open.
int32_t HOST_CALL saveEnd(HostBitmap *bitmap, uintptr_t *fetchContext, uintptr_t *beginParam,
                          uint8_t **fetchBuffer, uintptr_t *beginData)
{
    SaveState &s = *saveStateOf(bitmap);
    ++s.ends;
    void *seen[4] = {fetchContext, beginParam, fetchBuffer, beginData};
    if (std::memcmp(seen, s.slots, sizeof seen) != 0) s.failure = "SaveEndProc: other slots than SaveBeginProc's";
    if (testkernel::current().closes != 0) s.failure = "SaveEndProc after the file was closed";
    // No outcome of expectSave has this value, so a filter that passes it on as the save's result
    // is caught.
    return 77;
}

int32_t HOST_CALL fetchRow(HostBitmap *bitmap, uintptr_t fetchContext, uint8_t *fetchBuffer,
                           int32_t rowIndex, int32_t one, int32_t z1, int32_t z2, int32_t z3, int32_t z4)
{
    SaveState &s = *saveStateOf(bitmap);
    const int32_t h = s.control.height;
    const bool topDown = s.control.orientation == ORIENT_TOP_LEFT;
    // Any orientation other than top-left is fetched from the bottom, invalid values included:
    // height 3 gives rows 2, 1, 0.
    const int32_t expectedRow = topDown ? s.fetches : h - 1 - s.fetches;
    if (fetchContext != kFetchContext || fetchBuffer != s.buffer.data() || one != 1 || z1 || z2 ||
        z3 || z4 || s.begins != 1 || s.ends != 0) {
        s.failure = "RowFetchProc: wrong arguments or outside the bracket";
        return kHarnessStop;
    }
    if (rowIndex != expectedRow) {
        s.failure = "RowFetchProc: row " + str(rowIndex) + ", expected " + str(expectedRow);
        return kHarnessStop;
    }
    if (s.buffer.size() != 3 * (size_t)s.control.width) {
        s.failure = "RowFetchProc called though the packed row cannot have fitted";
        return kHarnessStop;
    }
    // The fetch is counted before it is answered, and a refused fetch leaves the buffer unfilled.
    // The refusal comes before the limit, in the same order as in expectSave.
    const int fetch = s.fetches++;
    if (fetch == s.control.refuseAt) return s.control.refuseWith;
    if (fetch == fetchLimit(s.control.width)) return kHostStop;
    for (size_t i = 0; i < s.buffer.size(); ++i) fetchBuffer[i] = bitmapByte(s, rowIndex, i);
    return 1;
}

// The saved file must load back to the fetched pixels: each triple (x, y, z)
// as (z, y, x), rows in file order, which is bitmap order for a top-left
// bitmap and bottom-up for any other.
struct LoadBack {
    HostBitmap bitmap;
    const SaveState *save;
    int32_t rows = 0;
    std::string failure;
};

int32_t HOST_CALL deliverSavedRow(uintptr_t, HostBitmap *bitmap, uint8_t *row, int32_t,
                                  int32_t rowIndex, int32_t, uintptr_t userData)
{
    auto &lb = *reinterpret_cast<LoadBack *>(userData);
    const SaveState &s = *lb.save;
    const int32_t h = s.control.height;
    // File row 0 of a bottom-up bitmap of height 3 is bitmap row 2, which mirrors the order
    // fetchRow demanded.
    const int32_t y = s.control.orientation == ORIENT_TOP_LEFT ? rowIndex : h - 1 - rowIndex;
    if (bitmap != &lb.bitmap || rowIndex != lb.rows || rowIndex >= h) {
        lb.failure = "load back: unexpected row " + str(rowIndex);
        return kHarnessStop;
    }
    // Only the pixels matter here; flags and row count are ignored because deliverRow checks them
    // on plain loads. Byte 0 of a triple is compared with the fetched byte 2, and byte 1 with
    // itself.
    for (uint64_t x = 0; x < (uint64_t)s.control.width; ++x)
        for (uint64_t c = 0; c < 3; ++c)
            if (row[3 * x + c] != bitmapByte(s, y, 3 * x + 2 - c)) {
                lb.failure = "load back: row " + str(rowIndex) + " pixel " + str((int64_t)x) + " differs";
                return kHarnessStop;
            }
    ++lb.rows;
    return 1;
}

std::string checkSavedFile(Kernel &k, const SaveState &s)
{
    const int64_t w = s.control.width, h = s.control.height;
    // 2048 bytes come before the pixels, then one 4-byte word a pixel with no row padding: 5 x 3
    // gives 2108.
    if ((int64_t)k.files[kFileName].size() != 2048 + 4 * w * h)
        return "saved file has " + str((int64_t)k.files[kFileName].size()) + " bytes";

    const int32_t handle = k.openForHost(kFileName);
    HostFileInfo info{};
    const uint32_t aux[3] = {};
    FltInfoRequest infoRequest{};
    infoRequest.fileHandle = handle;
    infoRequest.fileInfo = &info;
    infoRequest.auxRecord = aux;
    const int32_t infoResult = fltInfo(&infoRequest);
    hostFileClose(handle);
    // The header must say top-left whatever the bitmap's orientation was, since the rows were
    // already put in that order when fetched.
    if (infoResult != RC_SUCCESS || info.width != (uint32_t)w || info.height != (uint32_t)h ||
        info.orientation != ORIENT_TOP_LEFT)
        return "saved file's header does not describe the bitmap";

    LoadBack lb;
    std::memset(&lb.bitmap, 0, sizeof lb.bitmap);
    lb.bitmap.bitsPerPixel = 24;
    lb.bitmap.height = (int32_t)h;
    lb.save = &s;
    FltLoadRequest request{};
    request.fileName = kFileName;
    request.bitmap = &lb.bitmap;
    request.rowDeliver = deliverSavedRow;
    request.deliverUserData = reinterpret_cast<uintptr_t>(&lb);
    const int32_t result = fltLoad(&request);
    if (!lb.failure.empty()) return lb.failure;
    if (result != RC_SUCCESS || lb.rows != h)
        return "load back returned " + str(result) + " after " + str(lb.rows) + " rows";
    return {};
}

// Calls each kind of service made in one run.
struct Counts {
    // Filled by a fault-free run and used as the bounds of the sweeps in checkLoad and checkSave.
    int allocs = 0, reads = 0, writes = 0;
};

// How many of a fault-free run's first calls are each made to fail in turn.
constexpr int kSweep = 8;

// Kinds: 1 allocation, 2 read (load) or write (save), 3 open.
std::string faultName(int kind, int call)
{
    static const char *const names[4] = {"", "allocation ", "read or write ", "open "};
    return kind == 0 ? std::string() : names[kind] + str(call) + " failing: ";
}

// Runs one load in its own kernel scope. The checks compare absolute numbers of opens, closes and
// handles, so they need a kernel that no earlier run has used.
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
    std::memset(&s.bitmap, 0x77, sizeof s.bitmap);
    s.bitmap.bitsPerPixel = lc.badDepth ? 32 : 24;
    s.bitmap.height = lc.bitmapHeight;
    s.bitmap.orientation = -1;
    s.bitmap.colorOrder = -1;
    // Taken after the host's settings and before the load, so the final comparison shows only what
    // the filter changed.
    const HostBitmap before = s.bitmap;
    switch (lc.faultKind) {
    case 1: k.failAllocAt = lc.faultAt; break;
    case 2: k.failReadAt = lc.faultAt; break;
    case 3: k.failOpenAt = lc.faultAt; break;
    default: break;
    }
    k.shortBy = lc.shortBy;

    FltLoadRequest request;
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
    // Comes first because a callback that saw a fault has cut the load short, and the result and
    // row count would only reflect that.
    if (!s.failure.empty()) return s.failure;
    if (std::string f = kernelFault(k); !f.empty()) return f;
    // Both tests are needed: the count alone would accept one handle closed twice and another left
    // open.
    if (k.openHandleCount() != 0 || k.closes != (int)k.handles.size())
        return "a handle the load opened was not closed exactly once";
    // One open is expected even when that open is the call made to fail.
    if (k.opens != (lc.badDepth || lc.noName ? 0 : 1)) return "the load opened " + str(k.opens) + " times";

    const LoadOutcome expected = expectLoad(file, s.header, lc);
    if (s.rows > expected.rows) return "more rows than expected";
    // True only if the fault was reached. A fault armed for a call the load did not make falls
    // through to the full comparison below. After a hit the bitmap is not compared, since the
    // fault may fall before or after its fields are set.
    if (k.faultsHit) {
        // Up to the fault the load ran as without it; the fault then decides.
        static constexpr int32_t byFault[4] = {0, RC_NO_MEMORY, RC_FILE_READ, RC_FILE_OPEN};
        if (result != byFault[lc.faultKind]) return "result " + str(result);
        return {};
    }
    if (result != expected.result || s.rows != expected.rows)
        return "fltLoad returned " + str(result) + " after " + str(s.rows) + " rows, expected " +
               str(expected.result) + " after " + str(expected.rows);
    HostBitmap after = before;
    if (expected.reachedData) {
        after.orientation = s.header.orientation;
        after.colorOrder = 0;
    }
    if (std::memcmp(&after, &s.bitmap, sizeof after) != 0) return "bitmap fields touched wrongly";
    return {};
}

std::string runSave(const SaveControl &control, const uint8_t *bytes, size_t byteCount, Counts &counts)
{
    testkernel::Scope scope;
    Kernel &k = scope.kernel();
    prepareKernel(k);

    SaveState s;
    s.control = control;
    s.bytes = bytes;
    s.byteCount = byteCount;
    const SaveControl &sc = s.control;
    std::memset(&s.bitmap, 0, sizeof s.bitmap);
    SaveState *self = &s;
    // Stores the pointer's own value for saveStateOf. It has to follow the memset, which would
    // wipe it.
    std::memcpy(s.bitmap.hostBytes0, &self, sizeof self);
    s.bitmap.width = sc.width;
    s.bitmap.height = sc.height;
    s.bitmap.bitsPerPixel = sc.badDepth ? 32 : 24;
    s.bitmap.orientation = sc.orientation;
    switch (sc.faultKind) {
    case 1: k.failAllocAt = sc.faultAt; break;
    case 2: k.failWriteAt = sc.faultAt; break;
    case 3: k.failOpenAt = sc.faultAt; break;
    default: break;
    }
    k.shortBy = sc.shortBy;

    FltSaveRequest request;
    std::memset(&request, 0x5A, sizeof request);
    request.fileName = kFileName;
    request.bitmap = &s.bitmap;
    request.beginValueA = kBeginA;
    request.beginParamInit = kBeginParam;
    request.beginValueB = kBeginB;
    request.beginValueC = kBeginC;
    request.saveBegin = saveBegin;
    request.saveEnd = saveEnd;
    request.rowFetch = fetchRow;

    const int32_t result = fltSave(&request);
    counts.allocs = k.allocs;
    counts.writes = k.writes;
    if (!s.failure.empty()) return s.failure;
    if (std::string f = kernelFault(k); !f.empty()) return f;
    const SaveOutcome expected = expectSave(sc);
    if (result != expected.result)
        return "fltSave returned " + str(result) + ", expected " + str(expected.result);
    const int bracket = expected.bracketed ? 1 : 0;
    if (s.begins != bracket || s.ends != bracket)
        return "SaveBeginProc " + str(s.begins) + " and SaveEndProc " + str(s.ends) + " times";
    const int opened = expected.opened ? 1 : 0;
    if ((int)k.handles.size() != opened || k.closes != opened || k.openHandleCount() != 0)
        return "the saved file was not closed exactly once";
    // Only a complete file is loaded back. Faults armed but not reached, such as write 200 of a
    // short save, are disarmed first so that they cannot strike the load back.
    if (result != RC_SUCCESS) return {};

    // Loading takes more memory than saving (7 bytes a pixel of a row against 4).
    k.failAllocAt = k.failWriteAt = k.failOpenAt = 0;
    k.maxLiveBytes = 0;
    if (std::string f = checkSavedFile(k, s); !f.empty()) return f;
    // Checked a second time because the load back allocates and frees in the same kernel.
    if (std::string f = kernelFault(k); !f.empty()) return "load back: " + f;
    return {};
}

} // namespace

std::string checkInfo(const uint8_t *data, size_t size)
{
    testkernel::Scope scope;
    Kernel &k = scope.kernel();
    prepareKernel(k);
    std::vector<uint8_t> &file = k.files[kFileName];
    file.assign(data, data + size);
    const int32_t handle = k.openForHost(kFileName);
    // The host may leave its handle anywhere; the query reads from byte 0.
    k.handles[(size_t)handle].position = size / 2;
    if (std::string f = checkInfoOnce(k, handle, file); !f.empty()) return f;
    // The same answer again, from wherever the first query left the handle.
    if (std::string f = checkInfoOnce(k, handle, file); !f.empty()) return "second query: " + f;
    return {};
}

std::string checkLoad(const uint8_t *data, size_t size)
{
    // An input shorter than the control block is padded with zeros, and the file is then empty.
    uint8_t control[kLoadControlBytes] = {};
    std::memcpy(control, data, size < kLoadControlBytes ? size : kLoadControlBytes);
    const size_t skip = size < kLoadControlBytes ? size : kLoadControlBytes;
    const std::vector<uint8_t> file(data + skip, data + size);
    // The height is available only if the file reaches byte 208; otherwise 0 stands in, and such a
    // file fails in the header anyway.
    const LoadControl lc = loadControl(control, file.size() >= 208 ? be32(&file[204]) : 0);
    Counts counts;
    if (std::string f = runLoad(file, lc, counts); !f.empty()) return faultName(lc.faultKind, lc.faultAt) + f;
    if (lc.faultKind != 0) return {};
    // A load with no fault chosen is also run with each of its first
    // allocations and reads failing in turn.
    for (int kind : {1, 2})
        for (int call = 1; call <= kSweep && call <= (kind == 1 ? counts.allocs : counts.reads); ++call) {
            LoadControl faulty = lc;
            faulty.faultKind = kind;
            faulty.faultAt = call;
            faulty.shortBy = 1;
            // A separate record, because the loop condition reads `counts` on every pass and the
            // faulty runs make fewer calls.
            Counts ignored;
            if (std::string f = runLoad(file, faulty, ignored); !f.empty()) return faultName(kind, call) + f;
        }
    return {};
}

std::string checkSave(const uint8_t *data, size_t size)
{
    uint8_t control[kSaveControlBytes] = {};
    std::memcpy(control, data, size < kSaveControlBytes ? size : kSaveControlBytes);
    const size_t skip = size < kSaveControlBytes ? size : kSaveControlBytes;
    const SaveControl sc = saveControl(control);
    Counts counts;
    if (std::string f = runSave(sc, data + skip, size - skip, counts); !f.empty())
        return faultName(sc.faultKind, sc.faultAt) + f;
    // A fault chosen by the input is tested alone, so no run has two.
    if (sc.faultKind != 0) return {};
    // A save with no fault chosen is also run with its allocation, its open
    // and each of its first writes failing in turn.
    for (int kind : {1, 2, 3})
        for (int call = 1; call <= kSweep && call <= (kind == 1 ? counts.allocs : kind == 2 ? counts.writes : 1);
             ++call) {
            // The open is swept once even if the save stops before opening. The fault is then not
            // reached, and expectSave gives the ordinary result.
            SaveControl faulty = sc;
            faulty.faultKind = kind;
            faulty.faultAt = call;
            faulty.shortBy = 1;
            Counts ignored;
            if (std::string f = runSave(faulty, data + skip, size - skip, ignored); !f.empty())
                return faultName(kind, call) + f;
        }
    return {};
}

} // namespace cinfuzz
