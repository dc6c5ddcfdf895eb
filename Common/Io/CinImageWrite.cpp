// Writing the pixel data: rows fetched from the host one at a time, packed
// into 10-bit words and appended behind the header. The header declares
// top-to-bottom rows, so a bitmap that is not stored top-left is fetched
// from its last row up.
#include "Common/Io/CinIo.h"
#include "Common/Io/CinMemory.h"
#include "Common/Io/CinSamples.h"

int32_t cinSaveImageData(const CinWriteInfo *info, FltSaveRequest *request,
                         uintptr_t fetchContext, uint8_t *fetchBuffer)
{
    const int32_t packedBytes = 4 * info->width;
    uint8_t *packed = (uint8_t *)CIN_ALLOC(packedBytes);
    if (!packed) return RC_NO_MEMORY;

    HostBitmap *bitmap = request->bitmap;
    const bool topDown = bitmap->orientation == ORIENT_TOP_LEFT;
    const int32_t first = topDown ? 0 : bitmap->height - 1;
    const int32_t stop = topDown ? bitmap->height : -1;
    const int32_t step = topDown ? 1 : -1;

    int32_t result = RC_SUCCESS;
    for (int32_t rowIndex = first; rowIndex != stop; rowIndex += step) {
        result = request->rowFetch(bitmap, fetchContext, fetchBuffer, rowIndex, 1, 0, 0, 0, 0);
        if (result != 1) break;
        cinPackTriples(packed, fetchBuffer, 3 * info->width);
        if (hostFileWrite(info->handle, packed, packedBytes) != packedBytes) {
            result = RC_FILE_WRITE;
            break;
        }
    }
    CIN_FREE(packed);
    return result;
}
