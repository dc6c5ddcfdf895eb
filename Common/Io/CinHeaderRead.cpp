// Reading and checking the file information and image information blocks.
#include "Common/Io/CinIo.h"

#include "host/HostServices.h"

namespace {

// Codes 4 to 7 name the same row layouts as 0 to 3 with the scan order
// given first; codes above 7 are undefined and read as bottom-to-top.
int32_t cinHostOrientation(uint8_t fileCode)
{
    if (fileCode > 7) return ORIENT_BOTTOM_LEFT;
    switch (fileCode & 3u) {
    case 0: return ORIENT_TOP_LEFT;
    case 1: return ORIENT_BOTTOM_LEFT;
    case 2: return ORIENT_TOP_RIGHT;
    default: return ORIENT_BOTTOM_RIGHT;
    }
}

} // namespace

int32_t cinReadFileInfo(CinReadInfo *info, uint8_t *block)
{
    if (hostFileRead(info->handle, block, CIN_FILE_INFO_SIZE) != CIN_FILE_INFO_SIZE)
        return RC_FILE_READ;
    if (block[0] != 0x80 || block[1] != 0x2A || block[2] != 0x5F || block[3] != 0xD7)
        return RC_FILE_FORMAT;
    // "V4.5" and its terminating zero; the last three bytes of the field are free.
    if (block[24] != 'V' || block[25] != '4' || block[26] != '.' || block[27] != '5' ||
        block[28] != 0)
        return RC_FILE_VERSION;
    info->imageDataOffset = cinGetU32(block + 4);
    info->industryHeaderLength = cinGetU32(block + 12);
    info->userDataLength = cinGetU32(block + 16);
    return RC_SUCCESS;
}

int32_t cinReadImageInfo(CinReadInfo *info, uint8_t *block)
{
    if (hostFileRead(info->handle, block, CIN_IMAGE_INFO_SIZE) != CIN_IMAGE_INFO_SIZE)
        return RC_FILE_READ;
    const uint8_t *channel1 = block + 4;
    if (channel1[2] != 10) return RC_BITS_PER_PIXEL;
    uint32_t width = cinGetU32(channel1 + 4);
    uint32_t height = cinGetU32(channel1 + 8);
    // Every pixel buffer and read size of a load is a signed 32-bit count;
    // an image too large for that is refused before anything is sized from it.
    if (!cinImageBytesFit(width, height)) return RC_FILE_FORMAT;
    info->width = width;
    info->height = height;
    info->bitsPerPixel = 24;
    info->bitsPerSample = channel1[2];
    info->orientation = cinHostOrientation(block[0]);
    return RC_SUCCESS;
}
