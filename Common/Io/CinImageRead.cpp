// Reading the pixel data in its three layouts and delivering 24-bit rows.
// Rows go out in file order with channels 1, 2, 3 in each pixel; the host
// places them by the orientation stored in its bitmap first.
#include <string.h>

#include "Common/Io/CinIo.h"
#include "Common/Io/CinMemory.h"
#include "Common/Io/CinSamples.h"

namespace {

enum { CIN_PIXEL_INTERLEAVE = 0, CIN_LINE_INTERLEAVE = 1, CIN_CHANNEL_INTERLEAVE = 2 };

int32_t cinDeliverRow(FltLoadRequest *request, uint8_t *row, int32_t rowIndex)
{
    // The last-row flag follows the host's bitmap height, read afresh for every row.
    // Compared as rowIndex + 1 (at most the file's height, so it cannot wrap):
    // height - 1 would overflow for a host height of INT32_MIN.
    int32_t flags = ROW_FLAG_ALWAYS;
    if (rowIndex == 0) flags |= ROW_FLAG_FIRST;
    if (rowIndex + 1 == request->bitmap->height) flags |= ROW_FLAG_LAST;
    return request->rowDeliver(request->deliverContext, request->bitmap, row, flags, rowIndex, 1,
                               request->deliverUserData);
}

// A line-interleaved row unpacks as all of channel 1, then 2, then 3; this
// turns it into pixel order through three channel segments.
int32_t cinLineToPixels(uint8_t *row, uint32_t width)
{
    uint8_t *segment1 = (uint8_t *)CIN_ALLOC(width);
    uint8_t *segment2 = segment1 ? (uint8_t *)CIN_ALLOC(width) : nullptr;
    uint8_t *segment3 = segment2 ? (uint8_t *)CIN_ALLOC(width) : nullptr;
    if (segment3) {
        memcpy(segment1, row, width);
        memcpy(segment2, row + width, width);
        memcpy(segment3, row + 2 * (size_t)width, width);
        cinInterleaveChannels(row, segment1, segment2, segment3, width);
    }
    const int32_t result = segment3 ? RC_SUCCESS : RC_NO_MEMORY;
    if (segment1) CIN_FREE(segment1);
    if (segment2) CIN_FREE(segment2);
    if (segment3) CIN_FREE(segment3);
    return result;
}

// Pixel and line interleave: one read, one conversion, one delivery per row.
int32_t cinLoadRows(const CinReadInfo *info, uint8_t interleave, FltLoadRequest *request)
{
    const uint32_t width = info->width;
    const int32_t rawBytes = (int32_t)(4u * width);
    uint8_t *raw = (uint8_t *)CIN_ALLOC(rawBytes);
    if (!raw) return RC_NO_MEMORY;
    uint8_t *row = (uint8_t *)CIN_ALLOC(3u * width);

    int32_t result = row ? RC_SUCCESS : RC_NO_MEMORY;
    bool rawFirst = !row; // a missing row, a failed read or reorder release the raw row first
    const int32_t rows = row ? (int32_t)info->height : 0;
    for (int32_t rowIndex = 0; rowIndex < rows; ++rowIndex) {
        if (hostFileRead(info->handle, raw, rawBytes) != rawBytes) {
            result = RC_FILE_READ;
            rawFirst = true;
            break;
        }
        cinUnpackWords(raw, row, rawBytes);
        if (interleave == CIN_LINE_INTERLEAVE) {
            result = cinLineToPixels(row, width);
            if (result != RC_SUCCESS) {
                rawFirst = true;
                break;
            }
        }
        result = cinDeliverRow(request, row, rowIndex);
        if (result != 1) break;
    }

    if (rawFirst) {
        CIN_FREE(raw);
        if (row) CIN_FREE(row);
    } else {
        CIN_FREE(row);
        CIN_FREE(raw);
    }
    return result;
}

// Channel interleave: the whole image is read and converted at once, split
// into its three channel planes and delivered row by row from them.
int32_t cinLoadPlanes(const CinReadInfo *info, FltLoadRequest *request)
{
    const uint32_t width = info->width;
    const int32_t height = (int32_t)info->height;
    const uint32_t samples = width * info->height; // per channel; fits, see cinImageBytesFit
    const int32_t rawBytes = (int32_t)(4u * samples);
    uint8_t *raw = (uint8_t *)CIN_ALLOC(rawBytes);
    uint8_t *converted = raw ? (uint8_t *)CIN_ALLOC(3u * samples) : nullptr;
    uint8_t *plane1 = nullptr, *plane2 = nullptr, *plane3 = nullptr, *row = nullptr;

    int32_t result = converted ? RC_SUCCESS : RC_NO_MEMORY;
    if (result == RC_SUCCESS && hostFileRead(info->handle, raw, rawBytes) != rawBytes)
        result = RC_FILE_READ;
    if (result == RC_SUCCESS) {
        cinUnpackWords(raw, converted, rawBytes);
        plane1 = (uint8_t *)CIN_ALLOC(samples);
        plane2 = plane1 ? (uint8_t *)CIN_ALLOC(samples) : nullptr;
        plane3 = plane2 ? (uint8_t *)CIN_ALLOC(samples) : nullptr;
        row = plane3 ? (uint8_t *)CIN_ALLOC(3u * width) : nullptr;
        if (!row) result = RC_NO_MEMORY;
    }
    if (result == RC_SUCCESS) {
        memcpy(plane1, converted, samples);
        memcpy(plane2, converted + samples, samples);
        memcpy(plane3, converted + 2 * (size_t)samples, samples);
        for (int32_t rowIndex = 0; rowIndex < height; ++rowIndex) {
            const size_t first = (size_t)rowIndex * width;
            cinInterleaveChannels(row, plane1 + first, plane2 + first, plane3 + first, width);
            result = cinDeliverRow(request, row, rowIndex);
            if (result != 1) break;
        }
    }

    // One order serves every way out: each failure releases a tail of it.
    if (plane3) CIN_FREE(plane3);
    if (plane1) CIN_FREE(plane1);
    if (plane2) CIN_FREE(plane2);
    if (converted) CIN_FREE(converted);
    if (raw) CIN_FREE(raw);
    if (row) CIN_FREE(row);
    return result;
}

} // namespace

int32_t cinLoadImageData(const CinReadInfo *info, const uint8_t *dataFormat,
                         FltLoadRequest *request)
{
    request->bitmap->orientation = info->orientation;
    request->bitmap->colorOrder = 0;
    const uint8_t interleave = dataFormat[0];
    if (interleave == CIN_PIXEL_INTERLEAVE || interleave == CIN_LINE_INTERLEAVE)
        return cinLoadRows(info, interleave, request);
    if (interleave == CIN_CHANNEL_INTERLEAVE) return cinLoadPlanes(info, request);
    return RC_FILE_FORMAT;
}
