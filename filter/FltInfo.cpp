// Information query: checks the headers of a file the host opened and tells
// the host what a load would produce. The host's handle is never closed.
#include <string.h>

#include "Common/Io/CinIo.h"
#include "host/FilterEntry.h"
#include "host/HostServices.h"

namespace {

uint32_t cinReadAuxWord(const void *record, uint32_t offset)
{
    uint32_t word;
    memcpy(&word, (const uint8_t *)record + offset, sizeof word);
    return word;
}

} // namespace

extern "C" int32_t HOST_CALL fltInfo(FltInfoRequest *request)
{
    CinReadInfo info;
    uint8_t fileBlock[CIN_FILE_INFO_SIZE];
    uint8_t imageBlock[CIN_IMAGE_INFO_SIZE];
    hostMemFill(&info, 0, sizeof info);
    hostMemFill(fileBlock, 0, sizeof fileBlock);
    hostMemFill(imageBlock, 0, sizeof imageBlock);
    info.handle = request->fileHandle;
    // Always from byte 0, so the answer does not depend on where the host left the file.
    hostFileSeek(info.handle, 0, HOST_SEEK_START);

    int32_t result = cinReadFileInfo(&info, fileBlock);
    if (result != RC_SUCCESS) return result;
    result = cinReadImageInfo(&info, imageBlock);
    if (result != RC_SUCCESS) return result;

    HostFileInfo *out = request->fileInfo;
    out->format = FILE_FORMAT_CIN;
    out->colorOrder = 0;
    out->width = info.width;
    out->height = info.height;
    out->bitsPerPixel = info.bitsPerPixel;
    out->orientation = info.orientation;
    out->auxValue1 = cinReadAuxWord(request->auxRecord, 4);
    out->auxValue2 = cinReadAuxWord(request->auxRecord, 8);
    // Row length rounded up to whole 32-bit words, times the rows. Worked out
    // in 64 bits: 24 x width alone may pass 2^32 for a header the reader
    // accepts, while the whole size, within its limit, always fits 32 bits.
    uint64_t rowBytes = (((uint64_t)out->bitsPerPixel * out->width + 31u) / 8u) & ~(uint64_t)3u;
    out->imageSize = (uint32_t)(rowBytes * out->height);
    return RC_SUCCESS;
}
