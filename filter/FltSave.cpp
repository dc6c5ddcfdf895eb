// Save: brackets the host's preparation (SaveBeginProc ... SaveEndProc),
// creates the file, writes the header and the rows, then closes the file.
#include "Common/Io/CinIo.h"
#include "host/FilterEntry.h"
#include "host/HostServices.h"

namespace {

// A negative size would never end the row loop, and a packed row must be a
// signed 32-bit count: a bitmap of any other size cannot be saved.
bool cinSavableSize(const HostBitmap *bitmap)
{
    return bitmap->width >= 0 && bitmap->height >= 0 && bitmap->width <= (int32_t)(CIN_MAX_BYTES / 4u);
}

} // namespace

extern "C" int32_t HOST_CALL fltSave(FltSaveRequest *request)
{
    HostBitmap *bitmap = request->bitmap;
    if (bitmap->bitsPerPixel != 24) return RC_BITS_PER_PIXEL;
    if (!cinSavableSize(bitmap)) return RC_NO_MEMORY;

    uintptr_t fetchContext = 0;
    uintptr_t beginParam = request->beginParamInit;
    uint8_t *fetchBuffer = nullptr;
    uintptr_t beginData = 0;
    int32_t result = request->saveBegin(bitmap, &fetchContext, request->beginValueA, &beginParam,
                                        &fetchBuffer, 1, request->beginValueB,
                                        request->beginValueC, &beginData);
    // SaveBeginProc prepares the bitmap and may resize it: the save works
    // from the size it left, so that size must pass the same rule.
    if (result >= 1 && !cinSavableSize(bitmap)) result = RC_NO_MEMORY;
    // The bracket closes, and an opened file is closed, on the one way out.
    int32_t handle = -1;
    if (result >= 1) {
        handle = hostFileOpen(request->fileName, HOST_OPEN_READ_WRITE | HOST_OPEN_CREATE, HOST_PERMIT_WRITE);
        if (handle == -1) result = RC_FILE_CREATE;
    }
    if (handle != -1) {
        hostFileSeek(handle, 0, HOST_SEEK_START);
        CinWriteInfo info;
        info.handle = handle;
        info.width = bitmap->width;
        info.height = bitmap->height;
        info.bitsPerPixel = bitmap->bitsPerPixel;
        result = cinWriteFileInfo(&info);
        if (result == RC_SUCCESS) result = cinWriteImageInfo(&info);
        if (result == RC_SUCCESS) result = cinWriteFormatBlocks(&info);
        if (result == RC_SUCCESS) result = cinSaveImageData(&info, request, fetchContext, fetchBuffer);
    }

    request->saveEnd(bitmap, &fetchContext, &beginParam, &fetchBuffer, &beginData);
    if (handle != -1) hostFileClose(handle);
    return result;
}
