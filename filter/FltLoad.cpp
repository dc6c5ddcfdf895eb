// Load: opens the file by name, checks its headers and hands the pixel data
// to the image reader, closing the file on every path after a good open.
#include "Common/Io/CinIo.h"
#include "host/FilterEntry.h"
#include "host/HostServices.h"

extern "C" int32_t HOST_CALL fltLoad(FltLoadRequest *request)
{
    CinReadInfo info;
    uint8_t fileBlock[CIN_FILE_INFO_SIZE];
    uint8_t imageBlock[CIN_IMAGE_INFO_SIZE];
    uint8_t dataFormat[CIN_DATA_FORMAT_SIZE];
    hostMemFill(&info, 0, sizeof info);
    hostMemFill(fileBlock, 0, sizeof fileBlock);
    hostMemFill(imageBlock, 0, sizeof imageBlock);
    hostMemFill(dataFormat, 0, sizeof dataFormat);

    if (request->bitmap->bitsPerPixel != 24) return RC_BITS_PER_PIXEL;
    if (!request->fileName) return RC_NO_FILE_NAME;
    const int32_t handle = hostFileOpen(request->fileName, HOST_OPEN_READ, HOST_PERMIT_READ);
    if (handle == -1) return RC_FILE_OPEN;
    info.handle = handle;
    hostFileSeek(handle, 0, HOST_SEEK_START);

    int32_t result = cinReadFileInfo(&info, fileBlock);
    if (result == RC_SUCCESS) result = cinReadImageInfo(&info, imageBlock);
    if (result == RC_SUCCESS &&
        hostFileRead(handle, dataFormat, CIN_DATA_FORMAT_SIZE) != CIN_DATA_FORMAT_SIZE)
        result = RC_FILE_READ;
    if (result == RC_SUCCESS) {
        // The pixel data starts where the file information block says,
        // whatever the header's block lengths suggest.
        hostFileSeek(handle, (int32_t)info.imageDataOffset, HOST_SEEK_START);
        result = cinLoadImageData(&info, dataFormat, request);
    }
    hostFileClose(handle);
    return result;
}
