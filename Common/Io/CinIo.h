/* Cineon header and pixel data reading and writing, as the three entry
 * points use them; the sample conversions are in CinSamples.h. */
#ifndef COMMON_IO_CINIO_H
#define COMMON_IO_CINIO_H

#include <stdint.h>

#include "host/HostRecords.h"

/* Source tag that every allocation and release of this source carries. */
#define CIN_SOURCE_TAG L"Common/Io"

/* Header block sizes and offsets, in file order. */
enum {
    CIN_FILE_INFO_SIZE = 192,
    CIN_IMAGE_INFO_SIZE = 488,
    CIN_DATA_FORMAT_SIZE = 32,
    CIN_ORIGINATION_SIZE = 312,
    CIN_FILM_SIZE = 1024,
    CIN_HEADER_SIZE = 2048
};

/* Header facts filled by the header reader. Packed: the fields follow one
 * another with no gaps. */
#pragma pack(push, 1)
typedef struct CinReadInfo {
    int32_t handle;
    uint32_t width;
    uint32_t height;
    int32_t bitsPerPixel;
    uint8_t bitsPerSample;
    int32_t orientation;
    uint32_t imageDataOffset;
    uint32_t industryHeaderLength;
    uint32_t userDataLength;
} CinReadInfo;
#pragma pack(pop)

/* What the save's writers work from. */
typedef struct CinWriteInfo {
    int32_t handle;
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
} CinWriteInfo;

int32_t cinReadFileInfo(CinReadInfo *info, uint8_t *block);
int32_t cinReadImageInfo(CinReadInfo *info, uint8_t *block);

int32_t cinWriteFileInfo(const CinWriteInfo *info);
int32_t cinWriteImageInfo(const CinWriteInfo *info);
int32_t cinWriteFormatBlocks(const CinWriteInfo *info);

int32_t cinLoadImageData(const CinReadInfo *info, const uint8_t *dataFormat,
                         FltLoadRequest *request);
int32_t cinSaveImageData(const CinWriteInfo *info, FltSaveRequest *request,
                         uintptr_t fetchContext, uint8_t *fetchBuffer);

/* Largest byte count that a host service or a conversion takes. */
#define CIN_MAX_BYTES 2147483647u

/* True when 4 x width and 4 x width x height both fit a signed 32-bit count,
 * so every buffer and read size of a load can be computed without wrapping. */
static inline int cinImageBytesFit(uint32_t width, uint32_t height)
{
    if (width > CIN_MAX_BYTES / 4u) return 0;
    uint32_t rowBytes = 4u * width;
    return height == 0 || rowBytes <= CIN_MAX_BYTES / height;
}

static inline uint32_t cinGetU32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static inline void cinPutU32(uint8_t *p, uint32_t value)
{
    p[0] = (uint8_t)(value >> 24);
    p[1] = (uint8_t)(value >> 16);
    p[2] = (uint8_t)(value >> 8);
    p[3] = (uint8_t)value;
}

#endif
