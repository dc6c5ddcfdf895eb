// The save's fuzz check: bitmap, host answers and faults from control bytes; the file must load back.
#include "fuzz/FuzzChecks.h"

#include <climits>
#include <cstring>
#include <vector>

#include "fuzz/FuzzOracle.h"
#include "host/FilterEntry.h"

namespace cinfuzz {
namespace {

using testkernel::Kernel;

// Control bytes choose a bitmap, the callbacks' answers and at most one fault; the remaining bytes
// become the pixels. runSave calls fltSave with saveBegin, fetchRow and saveEnd, which check their
// arguments and order, and compares the outcome with expectSave's prediction. After a successful
// save, checkSavedFile reads the file back through fltInfo and fltLoad and compares every pixel.
// The callbacks and expectSave must share the same refusal and limit rules. The callbacks find
// their state through a pointer stored in the bitmap itself.
struct SaveControl {
    int32_t width, height, orientation, beginResult;
    int refuseAt;
    int32_t refuseWith;
    int faultKind; // 0 none, 1 allocation, 2 write, 3 open
    int faultAt;
    int32_t shortBy;
    bool badDepth;
};

SaveControl saveControl(const uint8_t *c)
{
    static constexpr int32_t wideSizes[8] = {-1, INT32_MIN, 0x20000000, 0x1FFFFFFF,
                                             INT32_MAX, 0x00100000, 100000, 4096};
    static constexpr int32_t tallSizes[8] = {-1, INT32_MIN, INT32_MAX, 0x40000000, 5000, 4096, 1000, 0};
    static constexpr int32_t orientations[12] = {1, 1, 1, 1, 2, 3, 4, 0, 5, -1, INT32_MIN, INT32_MAX};
    static constexpr int32_t begins[8] = {5, 0, -1, INT32_MIN, 2, INT32_MAX, -12, 1};
    SaveControl sc;
    // Bytes below 0xF8 give sizes 0 to 32, and the top eight select an extreme: 0xFA is width
    // 0x20000000, whose packed row of 4 bytes a pixel is just over INT32_MAX, and 0xFB is one
    // pixel less, which fits the integer but not the host's memory.
    sc.width = c[0] < 0xF8 ? c[0] % 33 : wideSizes[c[0] - 0xF8];
    sc.height = c[1] < 0xF8 ? c[1] % 33 : tallSizes[c[1] - 0xF8];
    sc.orientation = orientations[c[2] % 12];
    // Three quarters of the byte values let the save go on with 1. The others pick from the table,
    // where 5, 2 and INT32_MAX also mean go on, since expectSave takes only answers below 1 as a
    // refusal.
    sc.beginResult = c[3] < 0xC0 ? 1 : begins[c[3] & 7];
    // Byte 0 gives -1, which matches no fetch.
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
    // Width 4096 takes 12288 bytes a row, so 21 rows are supplied; width 100000 exceeds the byte
    // limit with its first row, so the limit is 0 and the first fetch is stopped. Width 0 has only
    // the row limit, which also avoids a division by zero.
    const int64_t byBytes = width > 0 ? kMaxFetchedBytes / (3 * (int64_t)width) : kMaxRows;
    return byBytes < kMaxRows ? byBytes : kMaxRows;
}

// The prediction for one save, fault included, unlike the load's.
struct SaveOutcome {
    int32_t result = RC_SUCCESS;
    bool bracketed = false; // SaveBeginProc and SaveEndProc called
    bool opened = false;
};

SaveOutcome expectSave(const SaveControl &sc)
{
    SaveOutcome out;
    const int64_t w = sc.width;
    // Depth is judged before size, and a negative size gives the same result as a row too long for
    // 32 bits.
    if (sc.badDepth) out.result = RC_BITS_PER_PIXEL;
    else if (sc.width < 0 || sc.height < 0 || 4 * w > INT32_MAX) out.result = RC_NO_MEMORY;
    if (out.result != RC_SUCCESS) return out;
    out.bracketed = true;
    // A refusal by saveBegin becomes the save's result and no file is opened, but saveEnd is still
    // expected.
    if (sc.beginResult < 1) {
        out.result = sc.beginResult;
        return out;
    }
    auto faultAt = [&](int kind, int call) { return sc.faultKind == kind && sc.faultAt == call; };
    if (faultAt(3, 1)) {
        out.result = RC_FILE_CREATE;
        return out;
    }
    out.opened = true;
    int writes = 0;
    // The header goes out in five writes that count towards the fault's number, so write 6 is the
    // first row's.
    for (int block = 0; block < 5; ++block)
        if (faultAt(2, ++writes)) {
            out.result = RC_FILE_WRITE;
            return out;
        }
    // The packed row is the only allocation, made after the header is written, so running out of
    // memory leaves an opened file behind.
    if (faultAt(1, 1) || 4 * w > kHostMemory) {
        out.result = RC_NO_MEMORY;
        return out;
    }
    const int64_t limit = fetchLimit(sc.width);
    // Each row is fetched before it is written, so a refused or stopped fetch hides a fault due on
    // that row's write. With write 7 failing, row 0 is write 6 and row 1 gives RC_FILE_WRITE. A
    // write of 0 bytes cannot fall short, hence the width test.
    for (int32_t f = 0; f < sc.height; ++f) {
        if (f == sc.refuseAt) out.result = sc.refuseWith;
        else if (f == limit) out.result = kHostStop;
        else if (faultAt(2, ++writes) && w > 0) out.result = RC_FILE_WRITE;
        if (out.result != RC_SUCCESS) return out;
    }
    return out;
}

// One run's state, shared by the three callbacks. The pixel bytes are borrowed from the fuzz
// input, and the row buffer lent to the filter stays owned here.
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

// Markers that the callbacks expect to receive unchanged; each value differs, so swapped arguments
// show.
constexpr uintptr_t kBeginA = 0xA1, kBeginB = 0xB2, kBeginC = 0xC3, kBeginParam = 0xBE61;
constexpr uintptr_t kFetchContext = 0xFE7C;

// Byte i of bitmap row y: the input's bytes, then a pattern once they run out.
uint8_t bitmapByte(const SaveState &s, int32_t y, uint64_t i)
{
    // The pattern depends on the position alone, so the load back can work out the same byte again
    // without a stored copy. For width 5, byte 4 of row 2 is at 34.
    const uint64_t at = (uint64_t)y * 3 * (uint64_t)s.control.width + i;
    return at < s.byteCount ? s.bytes[at] : (uint8_t)(at * 2654435761u >> 13);
}

SaveState *saveStateOf(HostBitmap *bitmap)
{
    SaveState *s;
    // The callbacks get no user data for this, so runSave stores the state's address in the
    // bitmap's host bytes; copying it out puts no alignment demand on them.
    std::memcpy(&s, bitmap->hostBytes0, sizeof s);
    return s;
}

int32_t HOST_CALL saveBegin(HostBitmap *bitmap, uintptr_t *fetchContext, uintptr_t valueA,
                            uintptr_t *beginParam, uint8_t **fetchBuffer, int32_t one,
                            uintptr_t valueB, uintptr_t valueC, uintptr_t *beginData)
{
    SaveState &s = *saveStateOf(bitmap);
    ++s.begins;
    // The addresses are kept, not the values, so that saveEnd can tell whether it is handed the
    // very same variables.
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
    // For width 0x1FFFFFFF this avoids a buffer of about 1.5 GiB. The buffer then stays empty, and
    // fetchRow reports a fetch that happens all the same.
    if (4 * w <= kHostMemory) s.buffer.resize((size_t)(3 * w));
    *fetchContext = kFetchContext;
    *fetchBuffer = s.buffer.data();
    *beginData = 0xDA7A;
    return s.control.beginResult;
}

int32_t HOST_CALL saveEnd(HostBitmap *bitmap, uintptr_t *fetchContext, uintptr_t *beginParam,
                          uint8_t **fetchBuffer, uintptr_t *beginData)
{
    SaveState &s = *saveStateOf(bitmap);
    ++s.ends;
    void *seen[4] = {fetchContext, beginParam, fetchBuffer, beginData};
    if (std::memcmp(seen, s.slots, sizeof seen) != 0) s.failure = "SaveEndProc: other slots than SaveBeginProc's";
    // The bracket must end while the file is still open, if it was opened at all.
    if (testkernel::current().closes != 0) s.failure = "SaveEndProc after the file was closed";
    // expectSave takes no account of this answer, so the save must not return it in place of its
    // own result.
    return 77;
}

int32_t HOST_CALL fetchRow(HostBitmap *bitmap, uintptr_t fetchContext, uint8_t *fetchBuffer,
                           int32_t rowIndex, int32_t one, int32_t z1, int32_t z2, int32_t z3, int32_t z4)
{
    SaveState &s = *saveStateOf(bitmap);
    const int32_t h = s.control.height;
    const bool topDown = s.control.orientation == ORIENT_TOP_LEFT;
    // With height 5 the rows are asked for as 0, 1, 2 for a top-left bitmap and as 4, 3, 2 for any
    // other orientation.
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
    // A size mismatch means saveBegin left the buffer empty, and the save should have ended with
    // RC_NO_MEMORY before any fetch.
    if (s.buffer.size() != 3 * (size_t)s.control.width) {
        s.failure = "RowFetchProc called though the packed row cannot have fitted";
        return kHarnessStop;
    }
    // The fetch is numbered before it is answered, and refusal comes before the limit, as in
    // expectSave.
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
    // State for the load that follows a save; it points to the save's state, which must still be
    // alive.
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
    // The inverse of the order in which fetchRow handed out the rows: with height 5 and a
    // bottom-up save, file row 0 is bitmap row 4.
    const int32_t y = s.control.orientation == ORIENT_TOP_LEFT ? rowIndex : h - 1 - rowIndex;
    if (bitmap != &lb.bitmap || rowIndex != lb.rows || rowIndex >= h) {
        lb.failure = "load back: unexpected row " + str(rowIndex);
        return kHarnessStop;
    }
    // For pixel 1, delivered bytes 3, 4 and 5 must equal bitmap bytes 5, 4 and 3.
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
    // The header takes 2048 bytes and each pixel one 4-byte word, without row padding: 3 x 2
    // pixels make 2072 bytes.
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
    // The file is top-left whatever the bitmap's orientation, because the rows were already put in
    // that order when fetched.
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
    // The row count is tested too, since a load that stopped early with success would otherwise
    // pass.
    if (result != RC_SUCCESS || lb.rows != h)
        return "load back returned " + str(result) + " after " + str(lb.rows) + " rows";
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
    // The bitmap holds this address from here on, so the state must stay where it is until the
    // save returns.
    SaveState *self = &s;
    std::memcpy(s.bitmap.hostBytes0, &self, sizeof self);
    s.bitmap.width = sc.width;
    s.bitmap.height = sc.height;
    s.bitmap.bitsPerPixel = sc.badDepth ? 32 : 24;
    s.bitmap.orientation = sc.orientation;
    injectFault(k, sc.faultKind, sc.faultAt, sc.shortBy, Transfer::Writes);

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
    // A callback's complaint explains more than the result it caused, so it is reported first.
    if (!s.failure.empty()) return s.failure;
    if (std::string f = kernelFault(k); !f.empty()) return f;
    const SaveOutcome expected = expectSave(sc);
    if (result != expected.result)
        return "fltSave returned " + str(result) + ", expected " + str(expected.result);
    const int bracket = expected.bracketed ? 1 : 0;
    // Both calls come exactly once or not at all, on failing paths as well; one without the other
    // is an error.
    if (s.begins != bracket || s.ends != bracket)
        return "SaveBeginProc " + str(s.begins) + " and SaveEndProc " + str(s.ends) + " times";
    const int opened = expected.opened ? 1 : 0;
    // A failed open leaves no handle, so none is expected then; otherwise there is one, and it
    // must have been closed.
    if ((int)k.handles.size() != opened || k.closes != opened || k.openHandleCount() != 0)
        return "the saved file was not closed exactly once";
    if (result != RC_SUCCESS) return {};

    // Loading takes more memory than saving (7 bytes a pixel of a row against 4).
    k.failAllocAt = k.failWriteAt = k.failOpenAt = 0;
    k.maxLiveBytes = 0;
    // The saved file lives in this kernel, so the load back runs here too. The fault numbers are
    // cleared first because one the save never reached could otherwise strike the load.
    if (std::string f = checkSavedFile(k, s); !f.empty()) return f;
    if (std::string f = kernelFault(k); !f.empty()) return "load back: " + f;
    return {};
}

} // namespace

std::string checkSave(const uint8_t *data, size_t size)
{
    uint8_t control[kSaveControlBytes] = {};
    const size_t skip = takeControl(data, size, control, kSaveControlBytes);
    const SaveControl sc = saveControl(control);
    Counts counts;
    // takeControl never takes more than the input holds, so the remaining size cannot wrap below
    // zero.
    if (std::string f = runSave(sc, data + skip, size - skip, counts); !f.empty())
        return faultName(sc.faultKind, sc.faultAt) + f;
    // By expectSave's reckoning, a 3 x 2 save makes 1 allocation, 7 writes and 1 open, so the
    // sweep adds 9 runs to the first.
    if (sc.faultKind != 0) return {};
    // A save with no fault chosen is also run with its allocation, its open
    // and each of its first writes failing in turn.
    for (int kind : {1, 2, 3})
        for (int call = 1; call <= kSweep && call <= (kind == 1 ? counts.allocs : kind == 2 ? counts.writes : 1);
             ++call) {
            SaveControl faulty = sc;
            faulty.faultKind = kind;
            faulty.faultAt = call;
            // One missing byte is the smallest short write, and the save must still treat it as a
            // failure.
            faulty.shortBy = 1;
            Counts ignored;
            if (std::string f = runSave(faulty, data + skip, size - skip, ignored); !f.empty())
                return faultName(kind, call) + f;
        }
    return {};
}

} // namespace cinfuzz
