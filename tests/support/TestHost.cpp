// The test hosts' callbacks: each delivered row recorded on load, rows served from memory on save.
#include "tests/support/TestHost.h"

#include <cstring>

#include "tests/support/TestKernel.h"

namespace testhost {
namespace {

// Plays the host's side of a load and a save and records what the filter does. Callbacks find
// their host through raw addresses: a load host travels as the delivery's user data, while a save
// host sits in the bitmap's own bytes and is also handed out as the fetch context. A host must
// therefore stay at one address while its request is in use. In a save, begin supplies the context
// and buffer that fetch then checks on each call, and end notes the state at the close.
int32_t HOST_CALL deliver(uintptr_t context, HostBitmap *bitmap, uint8_t *row, int32_t flags,
                          int32_t rowIndex, int32_t rowCount, uintptr_t userData)
{
    auto *host = reinterpret_cast<LoadHost *>(userData);
    // The row is copied because the record outlives the call. The orientation and colour order are
    // taken before afterRow runs, so its changes to the bitmap don't show in this record.
    Delivery d{std::vector<uint8_t>(row, row + host->rowBytes), flags, rowIndex, rowCount, context,
               userData, bitmap, bitmap->orientation, bitmap->colorOrder};
    host->deliveries.push_back(std::move(d));
    if (host->afterRow) host->afterRow(*bitmap, rowIndex);
    // The row is already recorded, so size minus one is its 0-based number; refuseAt 0 refuses the
    // first row, and the default -1 matches none.
    if ((int)host->deliveries.size() - 1 == host->refuseAt) return host->refuseWith;
    return 1;
}

SaveHost *saveHostOf(HostBitmap *bitmap)
{
    // The host keeps a pointer to itself in the bitmap's own bytes.
    SaveHost *host;
    // Copying the bytes avoids any demand on the alignment or type of the bitmap's field.
    std::memcpy(&host, bitmap->hostBytes0, sizeof host);
    return host;
}

int32_t HOST_CALL begin(HostBitmap *bitmap, uintptr_t *fetchContext, uintptr_t valueA,
                        uintptr_t *beginParam, uint8_t **fetchBuffer, int32_t one, uintptr_t valueB,
                        uintptr_t valueC, uintptr_t *beginData)
{
    SaveHost *host = saveHostOf(bitmap);
    ++host->begins;
    // The addresses are kept before the arguments are checked, so a test can compare them with
    // those that end receives even after a refusal.
    host->beginSlots[0] = fetchContext;
    host->beginSlots[1] = beginParam;
    host->beginSlots[2] = fetchBuffer;
    host->beginSlots[3] = beginData;
    host->beginParamSeen = *beginParam;
    // These are the constants that the constructor put in the request. A mismatch returns before
    // the output slots are written.
    if (one != 1 || valueA != 0xA || valueB != 0xB || valueC != 0xC) return -1000;
    *fetchContext = reinterpret_cast<uintptr_t>(host);
    *fetchBuffer = host->buffer.data();
    *beginData = 0xDA7A;
    // The buffer's address has already been handed out, so prepare must not reallocate it. It must
    // also leave hostBytes0 alone, since end and fetch read the host from there.
    if (host->prepare) host->prepare(*bitmap);
    return host->beginResult;
}

int32_t HOST_CALL end(HostBitmap *bitmap, uintptr_t *fetchContext, uintptr_t *beginParam,
                      uint8_t **fetchBuffer, uintptr_t *beginData)
{
    SaveHost *host = saveHostOf(bitmap);
    ++host->ends;
    host->endSlots[0] = fetchContext;
    host->endSlots[1] = beginParam;
    host->endSlots[2] = fetchBuffer;
    host->endSlots[3] = beginData;
    // Comparing this count with the final one shows whether a file was closed before or after this
    // callback.
    host->closesAtEnd = testkernel::current().closes;
    return 77; // ignored by the filter
}

int32_t HOST_CALL fetch(HostBitmap *bitmap, uintptr_t fetchContext, uint8_t *fetchBuffer,
                        int32_t rowIndex, int32_t one, int32_t z1, int32_t z2, int32_t z3, int32_t z4)
{
    SaveHost *host = reinterpret_cast<SaveHost *>(fetchContext);
    if (host != saveHostOf(bitmap) || fetchBuffer != host->buffer.data() || one != 1 || z1 || z2 ||
        z3 || z4)
        return -2000;
    // Refused fetches are recorded too, but calls that fail the argument check above are not.
    host->fetched.push_back(rowIndex);
    if ((int)host->fetched.size() - 1 == host->refuseAt) return host->refuseWith;
    if (host->rows.empty()) {
        // Row 2, byte 3 gives 3 * 7 + 2 * 13 + 1 = 48, so a swapped row or byte usually shows up
        // as a different value.
        for (size_t i = 0; i < 3 * (size_t)bitmap->width; ++i) fetchBuffer[i] = SaveHost::patternByte(rowIndex, i);
    } else {
        // An index outside rows throws from at(). An empty row leaves the buffer's earlier
        // contents in place.
        const auto &row = host->rows.at((size_t)rowIndex);
        if (!row.empty()) std::memcpy(fetchBuffer, row.data(), row.size());
    }
    return 1;
}

} // namespace

LoadHost::LoadHost(const std::string &fileName, size_t fileWidth, int32_t bitmapHeight)
    : name(fileName), rowBytes(3 * fileWidth)
{
    bitmap.bitsPerPixel = 24;
    bitmap.height = bitmapHeight;
    // The value -1 marks both fields as not yet set, so a delivery shows whether the filter filled
    // them in first.
    bitmap.orientation = -1;
    bitmap.colorOrder = -1;
    // The request points into name's storage, so changing name later can leave this pointer stale.
    request.fileName = name.c_str();
    request.bitmap = &bitmap;
    request.rowDeliver = deliver;
    request.deliverUserData = reinterpret_cast<uintptr_t>(this);
    request.deliverContext = 0xC0;
}

SaveHost::SaveHost(const std::string &fileName, int32_t width, int32_t height, int32_t orientation)
    : name(fileName)
{
    bitmap.width = width;
    bitmap.height = height;
    bitmap.bitsPerPixel = 24;
    bitmap.orientation = orientation;
    SaveHost *self = this;
    std::memcpy(bitmap.hostBytes0, &self, sizeof self);
    // A negative width counts as 0, and the extra byte keeps the buffer non-empty at that size.
    // Width 4 gives 13 bytes.
    buffer.resize(3 * (size_t)(width > 0 ? width : 0) + 1);
    request.fileName = name.c_str();
    request.bitmap = &bitmap;
    request.beginValueA = 0xA;
    request.beginParamInit = 0xBE61;
    request.beginValueB = 0xB;
    request.beginValueC = 0xC;
    request.saveBegin = begin;
    request.saveEnd = end;
    request.rowFetch = fetch;
}

} // namespace testhost
