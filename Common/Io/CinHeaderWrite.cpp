// Writing the 2048-byte header of a saved file: three 10-bit channels,
// pixel interleaved, one packed word per pixel, pixel data at offset 2048.
// Each block is built zero-filled in a buffer of its exact size and written
// with one call, so every byte not set here is zero in the file.
#include "Common/Io/CinIo.h"

#include "host/HostServices.h"

namespace {

int32_t cinWriteBlock(const CinWriteInfo *info, const uint8_t *block, int32_t size)
{
    return hostFileWrite(info->handle, block, size) == size ? RC_SUCCESS : RC_FILE_WRITE;
}

} // namespace

int32_t cinWriteFileInfo(const CinWriteInfo *info)
{
    uint8_t block[CIN_FILE_INFO_SIZE];
    hostMemFill(block, 0, sizeof block);
    // Header plus one word per pixel; wraps modulo 2^32 for huge images.
    uint32_t totalSize = CIN_HEADER_SIZE + (uint32_t)info->width * (uint32_t)info->height * 4u;
    cinPutU32(block + 20, totalSize);
    block[0] = 0x80;
    block[1] = 0x2A;
    block[2] = 0x5F;
    block[3] = 0xD7;
    cinPutU32(block + 4, CIN_HEADER_SIZE); // image data offset
    cinPutU32(block + 8, 1024);            // generic header length
    cinPutU32(block + 12, 1024);           // industry header length
    cinPutU32(block + 16, 0);              // user data length
    block[24] = 'V';
    block[25] = '4';
    block[26] = '.';
    block[27] = '5';
    return cinWriteBlock(info, block, CIN_FILE_INFO_SIZE);
}

int32_t cinWriteImageInfo(const CinWriteInfo *info)
{
    uint8_t block[CIN_IMAGE_INFO_SIZE];
    hostMemFill(block, 0, sizeof block);
    block[0] = 0; // left to right, top to bottom
    block[1] = 3; // channels
    for (int32_t n = 1; n <= 3; ++n) {
        uint8_t *channel = block + 4 + 28 * (n - 1);
        channel[0] = 0;              // metric designator
        channel[1] = (uint8_t)n;     // 1 red, 2 green, 3 blue
        channel[2] = 10;             // bits per sample
        cinPutU32(channel + 4, (uint32_t)info->width);
        cinPutU32(channel + 8, (uint32_t)info->height);
        cinPutU32(channel + 20, 0x447FC000u); // maximum data value 1023.0
        cinPutU32(channel + 24, 0x40000000u); // maximum quantity 2.0
    }
    // White point and primaries are not known: each of the eight fields holds
    // the format's "undefined" value, the bit pattern 7F 80 00 00.
    for (int32_t field = 0; field < 8; ++field)
        cinPutU32(block + 228 + 4 * field, 0x7F800000u);
    return cinWriteBlock(info, block, CIN_IMAGE_INFO_SIZE);
}

int32_t cinWriteFormatBlocks(const CinWriteInfo *info)
{
    uint8_t dataFormat[CIN_DATA_FORMAT_SIZE];
    uint8_t origination[CIN_ORIGINATION_SIZE];
    uint8_t film[CIN_FILM_SIZE];
    hostMemFill(dataFormat, 0, sizeof dataFormat);
    hostMemFill(origination, 0, sizeof origination);
    hostMemFill(film, 0, sizeof film);
    dataFormat[0] = 0; // pixel interleaved
    dataFormat[1] = 5; // three 10-bit samples per 32-bit word, left-justified
    dataFormat[2] = 0; // unsigned
    dataFormat[3] = 0; // positive image sense
    int32_t result = cinWriteBlock(info, dataFormat, CIN_DATA_FORMAT_SIZE);
    if (result == RC_SUCCESS) result = cinWriteBlock(info, origination, CIN_ORIGINATION_SIZE);
    if (result == RC_SUCCESS) result = cinWriteBlock(info, film, CIN_FILM_SIZE);
    return result;
}
