/* Records, callbacks, result codes and constants shared by the host and the
 * Cineon filter module. The host owns every record; the filter touches only
 * the named fields. The byte arrays stand for host-owned bytes between named
 * fields; their sizes reproduce the host's 32-bit layout, which a 32-bit build
 * checks at compile time below. A 64-bit build gets the compiler's natural
 * layout of the same declarations. */
#ifndef HOST_HOSTRECORDS_H
#define HOST_HOSTRECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "HostCall.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: 1 is success, every error is negative. */
#define RC_SUCCESS 1
#define RC_NO_MEMORY (-1)
#define RC_FILE_WRITE (-5)
#define RC_FILE_READ (-7)
#define RC_NO_FILE_NAME (-8)
#define RC_FILE_FORMAT (-9)
#define RC_FILE_OPEN (-10)
#define RC_FILE_VERSION (-12)
#define RC_FILE_CREATE (-14)
#define RC_BITS_PER_PIXEL (-27)

/* Orientation codes: the values 1 to 4 of the TIFF orientation field. */
#define ORIENT_TOP_LEFT 1
#define ORIENT_TOP_RIGHT 2
#define ORIENT_BOTTOM_RIGHT 3
#define ORIENT_BOTTOM_LEFT 4

/* Row delivery flags. Bits 1 and 2 are set on every row (their meaning is
 * the host's); FIRST marks row 0, LAST the row at HostBitmap.height - 1. */
#define ROW_FLAG_ALWAYS 3
#define ROW_FLAG_FIRST 4
#define ROW_FLAG_LAST 8

/* Format identifier that the information query reports. */
#define FILE_FORMAT_CIN 298

typedef struct HostBitmap {
    uint8_t hostBytes0[0x0C];
    int32_t width;        /* 0x0C read on save */
    int32_t height;       /* 0x10 read on load (last-row flag) and save */
    int32_t bitsPerPixel; /* 0x14 must be 24 */
    uint8_t hostBytes1[0x30 - 0x18];
    int32_t orientation;  /* 0x30 written on load, read on save */
    int32_t colorOrder;   /* 0x34 written on load (0) */
} HostBitmap;

typedef struct HostFileInfo {
    uint8_t hostBytes0[0x04];
    int32_t format;        /* 0x004 FILE_FORMAT_CIN */
    uint8_t hostBytes1[0x408 - 0x008];
    uint32_t width;        /* 0x408 header value, bit for bit */
    uint32_t height;       /* 0x40C header value, bit for bit */
    int32_t bitsPerPixel;  /* 0x410 24 */
    uint8_t hostBytes2[0x418 - 0x414];
    uint32_t imageSize;    /* 0x418 word-aligned row length times height */
    uint8_t hostBytes3[0x444 - 0x41C];
    int32_t orientation;   /* 0x444 */
    int32_t colorOrder;    /* 0x448 0 */
    uint8_t hostBytes4[0x454 - 0x44C];
    uint32_t auxValue1;    /* 0x454 word +4 of FltInfoRequest.auxRecord */
    uint32_t auxValue2;    /* 0x458 word +8 of FltInfoRequest.auxRecord */
} HostFileInfo;

/* Called once per file row on load. The row holds 3 x file width bytes,
 * channels 1, 2, 3 per pixel; it is reused for the next row. Any result other
 * than 1 ends the load with that result. */
typedef int32_t(HOST_CALL *RowDeliverProc)(uintptr_t deliverContext, HostBitmap *bitmap,
                                           uint8_t *row, int32_t flags, int32_t rowIndex,
                                           int32_t rowCount, uintptr_t deliverUserData);

/* Prepares a bitmap for row fetching; a result below 1 ends the save. */
typedef int32_t(HOST_CALL *SaveBeginProc)(HostBitmap *bitmap, uintptr_t *fetchContext,
                                          uintptr_t beginValueA, uintptr_t *beginParam,
                                          uint8_t **fetchBuffer, int32_t one,
                                          uintptr_t beginValueB, uintptr_t beginValueC,
                                          uintptr_t *beginData);

/* Releases what SaveBeginProc prepared; its result is ignored. */
typedef int32_t(HOST_CALL *SaveEndProc)(HostBitmap *bitmap, uintptr_t *fetchContext,
                                        uintptr_t *beginParam, uint8_t **fetchBuffer,
                                        uintptr_t *beginData);

/* Places bitmap row rowIndex in fetchBuffer as blue, green, red triples;
 * any result other than 1 ends the save with that result. */
typedef int32_t(HOST_CALL *RowFetchProc)(HostBitmap *bitmap, uintptr_t fetchContext,
                                         uint8_t *fetchBuffer, int32_t rowIndex, int32_t one,
                                         int32_t zero1, int32_t zero2, int32_t zero3,
                                         int32_t zero4);

typedef struct FltInfoRequest {
    uint8_t hostBytes0[0x08];
    int32_t fileHandle;       /* 0x08 opened by the host; left open */
    HostFileInfo *fileInfo;   /* 0x0C filled on success */
    uint8_t hostBytes1[0x24 - 0x10];
    const void *auxRecord;    /* 0x24 words +4 and +8 are copied */
} FltInfoRequest;

typedef struct FltLoadRequest {
    const char *fileName;      /* 0x00 null gives RC_NO_FILE_NAME */
    HostBitmap *bitmap;        /* 0x04 */
    uint8_t hostBytes0[0x0C - 0x08];
    RowDeliverProc rowDeliver; /* 0x0C */
    uintptr_t deliverUserData; /* 0x10 last argument of rowDeliver */
    uint8_t hostBytes1[0x38 - 0x14];
    uintptr_t deliverContext;  /* 0x38 first argument of rowDeliver */
} FltLoadRequest;

typedef struct FltSaveRequest {
    const char *fileName;     /* 0x000 handed to hostFileOpen untested */
    HostBitmap *bitmap;       /* 0x004 */
    uintptr_t beginValueA;    /* 0x008 */
    uint8_t hostBytes0[0x10 - 0x0C];
    uintptr_t beginParamInit; /* 0x010 */
    uintptr_t beginValueB;    /* 0x014 */
    uintptr_t beginValueC;    /* 0x018 */
    uint8_t hostBytes1[0x36C - 0x1C];
    SaveBeginProc saveBegin;  /* 0x36C */
    SaveEndProc saveEnd;      /* 0x370 */
    RowFetchProc rowFetch;    /* 0x374 */
} FltSaveRequest;

/* Entry point types, for hosts that look the entry points up by name. */
typedef int32_t(HOST_CALL *FltInfoProc)(FltInfoRequest *request);
typedef int32_t(HOST_CALL *FltLoadProc)(FltLoadRequest *request);
typedef int32_t(HOST_CALL *FltSaveProc)(FltSaveRequest *request);

#ifdef __cplusplus
}
#endif

/* The host's 32-bit layout, checked wherever pointers are 4 bytes. */
#if UINTPTR_MAX == 0xFFFFFFFFu
#ifdef __cplusplus
#define HOST_LAYOUT_CHECK(type, field, offset) \
    static_assert(offsetof(type, field) == (offset), #type "." #field " offset")
#else
#define HOST_LAYOUT_CHECK(type, field, offset) \
    _Static_assert(offsetof(type, field) == (offset), #type "." #field " offset")
#endif
HOST_LAYOUT_CHECK(FltInfoRequest, fileHandle, 0x08);
HOST_LAYOUT_CHECK(FltInfoRequest, fileInfo, 0x0C);
HOST_LAYOUT_CHECK(FltInfoRequest, auxRecord, 0x24);
HOST_LAYOUT_CHECK(FltLoadRequest, fileName, 0x00);
HOST_LAYOUT_CHECK(FltLoadRequest, bitmap, 0x04);
HOST_LAYOUT_CHECK(FltLoadRequest, rowDeliver, 0x0C);
HOST_LAYOUT_CHECK(FltLoadRequest, deliverUserData, 0x10);
HOST_LAYOUT_CHECK(FltLoadRequest, deliverContext, 0x38);
HOST_LAYOUT_CHECK(FltSaveRequest, fileName, 0x000);
HOST_LAYOUT_CHECK(FltSaveRequest, bitmap, 0x004);
HOST_LAYOUT_CHECK(FltSaveRequest, beginValueA, 0x008);
HOST_LAYOUT_CHECK(FltSaveRequest, beginParamInit, 0x010);
HOST_LAYOUT_CHECK(FltSaveRequest, beginValueB, 0x014);
HOST_LAYOUT_CHECK(FltSaveRequest, beginValueC, 0x018);
HOST_LAYOUT_CHECK(FltSaveRequest, saveBegin, 0x36C);
HOST_LAYOUT_CHECK(FltSaveRequest, saveEnd, 0x370);
HOST_LAYOUT_CHECK(FltSaveRequest, rowFetch, 0x374);
HOST_LAYOUT_CHECK(HostBitmap, width, 0x0C);
HOST_LAYOUT_CHECK(HostBitmap, height, 0x10);
HOST_LAYOUT_CHECK(HostBitmap, bitsPerPixel, 0x14);
HOST_LAYOUT_CHECK(HostBitmap, orientation, 0x30);
HOST_LAYOUT_CHECK(HostBitmap, colorOrder, 0x34);
HOST_LAYOUT_CHECK(HostFileInfo, format, 0x004);
HOST_LAYOUT_CHECK(HostFileInfo, width, 0x408);
HOST_LAYOUT_CHECK(HostFileInfo, height, 0x40C);
HOST_LAYOUT_CHECK(HostFileInfo, bitsPerPixel, 0x410);
HOST_LAYOUT_CHECK(HostFileInfo, imageSize, 0x418);
HOST_LAYOUT_CHECK(HostFileInfo, orientation, 0x444);
HOST_LAYOUT_CHECK(HostFileInfo, colorOrder, 0x448);
HOST_LAYOUT_CHECK(HostFileInfo, auxValue1, 0x454);
HOST_LAYOUT_CHECK(HostFileInfo, auxValue2, 0x458);
#undef HOST_LAYOUT_CHECK
#endif

#endif
