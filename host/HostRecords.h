/* Records, callbacks, result codes and constants shared by the host and the
 * Cineon filter module. The host owns every record; the filter touches only
 * the named fields. The byte arrays stand for host-owned bytes between named
 * fields; their sizes reproduce the host's 32-bit layout, which a 32-bit build
 * checks at compile time below. A 64-bit build gets the compiler's natural
 * layout of the same declarations. Usable from C11 and C++.
 *
 * The host zeroes each record and sets the fields marked "read"; the module
 * reads those, writes only the fields marked "written", keeps no pointer to
 * any record after the entry point returns, and checks no pointer for null
 * except FltLoadRequest.fileName. */
#ifndef HOST_HOSTRECORDS_H
#define HOST_HOSTRECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "HostCall.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of fltInfo, fltLoad and fltSave: 1 is success, every error is
 * negative. Any other value is a host callback's own result, passed through
 * unchanged when it stopped the work (RowDeliverProc or RowFetchProc other
 * than 1, SaveBeginProc below 1); a host's callbacks tell themselves apart
 * from these codes by stopping with values none of them uses. */
/* all three: the work is done. */
#define RC_SUCCESS 1
/* fltLoad: hostMemAlloc gave null for a pixel buffer; fltSave: it gave null for
 * the packed row, or the bitmap's width or height is negative or 4 x width
 * exceeds 2147483647: before any callback, or as SaveBeginProc left the
 * bitmap (then after SaveEndProc, with no file opened). */
#define RC_NO_MEMORY (-1)
/* fltSave: hostFileWrite stored fewer bytes than asked, in the header or a row. */
#define RC_FILE_WRITE (-5)
/* fltInfo, fltLoad: hostFileRead brought fewer bytes than asked: the file ends
 * inside the headers or (fltLoad) the data format block or the pixel data. */
#define RC_FILE_READ (-7)
/* fltLoad: FltLoadRequest.fileName is null (nothing opened). */
#define RC_NO_FILE_NAME (-8)
/* fltInfo, fltLoad: no Cineon magic number, or pixel data (4 x width x height)
 * over 2147483647 bytes; fltLoad also: an interleave code other than 0, 1, 2. */
#define RC_FILE_FORMAT (-9)
/* fltLoad: hostFileOpen of fileName for reading returned -1. */
#define RC_FILE_OPEN (-10)
/* fltInfo, fltLoad: the header version is not "V4.5". */
#define RC_FILE_VERSION (-12)
/* fltSave: hostFileOpen of fileName for writing returned -1 (after SaveEndProc). */
#define RC_FILE_CREATE (-14)
/* fltLoad, fltSave: HostBitmap.bitsPerPixel is not 24 (checked first, nothing is
 * touched); fltInfo, fltLoad: channel 1 of the file is not 10 bits per sample. */
#define RC_BITS_PER_PIXEL (-27)

/* Orientation codes: the values 1 to 4 of the TIFF orientation field; where
 * the first row of the file lies and which way each row runs. */
#define ORIENT_TOP_LEFT 1     /* first row at the top, left to right */
#define ORIENT_TOP_RIGHT 2    /* first row at the top, right to left */
#define ORIENT_BOTTOM_RIGHT 3 /* first row at the bottom, right to left */
#define ORIENT_BOTTOM_LEFT 4  /* first row at the bottom, left to right */

/* Row delivery flags. Bits 1 and 2 are set on every row (their meaning is
 * the host's); FIRST marks row 0, LAST the row at HostBitmap.height - 1. */
#define ROW_FLAG_ALWAYS 3
#define ROW_FLAG_FIRST 4
#define ROW_FLAG_LAST 8
/* The name of ROW_FLAG_ALWAYS in version 1.0.0, kept for hosts written against it. */
#define ROW_FLAGS_ALWAYS ROW_FLAG_ALWAYS

/* Format identifier that fltInfo writes into HostFileInfo.format. */
#define FILE_FORMAT_CIN 298

/* The host's bitmap, reached through the load and save requests. */
typedef struct HostBitmap {
    uint8_t hostBytes0[0x0C];
    int32_t width;        /* 0x0C read on save: pixels per row (never on load) */
    int32_t height;       /* 0x10 read on save: rows; on load only for ROW_FLAG_LAST */
    int32_t bitsPerPixel; /* 0x14 read on load and save: must be 24 */
    uint8_t hostBytes1[0x30 - 0x18];
    int32_t orientation;  /* 0x30 written on load before the first row; read on save */
    int32_t colorOrder;   /* 0x34 written on load: 0 */
} HostBitmap;

/* What a file holds; every named field is written by fltInfo, on success
 * only, and nothing else of the record is touched. */
typedef struct HostFileInfo {
    uint8_t hostBytes0[0x04];
    int32_t format;        /* 0x004 written: FILE_FORMAT_CIN */
    uint8_t hostBytes1[0x408 - 0x008];
    uint32_t width;        /* 0x408 written: header value, bit for bit */
    uint32_t height;       /* 0x40C written: header value, bit for bit */
    int32_t bitsPerPixel;  /* 0x410 written: 24, the depth a load delivers */
    uint8_t hostBytes2[0x418 - 0x414];
    uint32_t imageSize;    /* 0x418 written: 4 x ceil(3 x width / 4) x height bytes */
    uint8_t hostBytes3[0x444 - 0x41C];
    int32_t orientation;   /* 0x444 written: an ORIENT_ code */
    int32_t colorOrder;    /* 0x448 written: 0 */
    uint8_t hostBytes4[0x454 - 0x44C];
    uint32_t auxValue1;    /* 0x454 written: word +4 of FltInfoRequest.auxRecord */
    uint32_t auxValue2;    /* 0x458 written: word +8 of FltInfoRequest.auxRecord */
} HostFileInfo;

/* Called by fltLoad once per file row, rows 0 to file height - 1 in file
 * order. The row holds 3 x file width bytes, channels 1, 2, 3 (red, green,
 * blue) per pixel, in a buffer of the module's that is reused for the next
 * row: copy it before returning. flags: ROW_FLAG_ALWAYS plus ROW_FLAG_FIRST
 * and ROW_FLAG_LAST; rowCount is 1; deliverContext and deliverUserData are the
 * request's values. 1 goes on; any other result ends the load, and fltLoad
 * returns it unchanged. */
typedef int32_t(HOST_CALL *RowDeliverProc)(uintptr_t deliverContext, HostBitmap *bitmap,
                                           uint8_t *row, int32_t flags, int32_t rowIndex,
                                           int32_t rowCount, uintptr_t deliverUserData);

/* Called by fltSave once, before the file is opened: prepares the bitmap for
 * row fetching and sets *fetchContext and *fetchBuffer (a buffer of at least
 * 3 x width bytes, valid until SaveEndProc). beginValueA, B, C are the
 * request's values, *beginParam starts as beginParamInit, one is 1; the
 * module never reads *beginParam or *beginData. It may resize the bitmap: the
 * save works from the width and height it leaves. 1 or more goes on; a result
 * below 1 ends the save (SaveEndProc is still called) and fltSave returns it. */
typedef int32_t(HOST_CALL *SaveBeginProc)(HostBitmap *bitmap, uintptr_t *fetchContext,
                                          uintptr_t beginValueA, uintptr_t *beginParam,
                                          uint8_t **fetchBuffer, int32_t one,
                                          uintptr_t beginValueB, uintptr_t beginValueC,
                                          uintptr_t *beginData);

/* Called by fltSave exactly once after every SaveBeginProc, on every path,
 * before the file is closed, with the same four slot addresses: releases
 * what SaveBeginProc prepared. Its result is ignored. */
typedef int32_t(HOST_CALL *SaveEndProc)(HostBitmap *bitmap, uintptr_t *fetchContext,
                                        uintptr_t *beginParam, uint8_t **fetchBuffer,
                                        uintptr_t *beginData);

/* Called by fltSave once per row, between SaveBeginProc and SaveEndProc:
 * rows 0 upward when HostBitmap.orientation is ORIENT_TOP_LEFT, otherwise
 * from height - 1 down. Places bitmap row rowIndex in fetchBuffer as
 * 3 x width bytes, blue, green, red per pixel; fetchContext and fetchBuffer
 * are what SaveBeginProc set, one is 1, the zeros are 0. 1 goes on; any other
 * result ends the save, and fltSave returns it unchanged. */
typedef int32_t(HOST_CALL *RowFetchProc)(HostBitmap *bitmap, uintptr_t fetchContext,
                                         uint8_t *fetchBuffer, int32_t rowIndex, int32_t one,
                                         int32_t zero1, int32_t zero2, int32_t zero3,
                                         int32_t zero4);

/* fltInfo's request: nothing of it is written. */
typedef struct FltInfoRequest {
    uint8_t hostBytes0[0x08];
    int32_t fileHandle;       /* 0x08 read: opened by the host, sought to 0, left open */
    HostFileInfo *fileInfo;   /* 0x0C read: the record filled on success */
    uint8_t hostBytes1[0x24 - 0x10];
    const void *auxRecord;    /* 0x24 read: at least 12 bytes; words +4, +8 are copied */
} FltInfoRequest;

/* fltLoad's request: nothing of it is written. */
typedef struct FltLoadRequest {
    const char *fileName;      /* 0x00 read: handed to hostFileOpen; null gives RC_NO_FILE_NAME */
    HostBitmap *bitmap;        /* 0x04 read: bitsPerPixel, height; orientation, colorOrder set */
    uint8_t hostBytes0[0x0C - 0x08];
    RowDeliverProc rowDeliver; /* 0x0C called once per row */
    uintptr_t deliverUserData; /* 0x10 read: last argument of rowDeliver */
    uint8_t hostBytes1[0x38 - 0x14];
    uintptr_t deliverContext;  /* 0x38 read: first argument of rowDeliver */
} FltLoadRequest;

/* fltSave's request: nothing of it is written. The file is opened without
 * truncation and written from byte 0: give it a new or empty file. */
typedef struct FltSaveRequest {
    const char *fileName;     /* 0x000 read: handed to hostFileOpen untested */
    HostBitmap *bitmap;       /* 0x004 read: width, height, bitsPerPixel, orientation */
    uintptr_t beginValueA;    /* 0x008 read: third argument of saveBegin */
    uint8_t hostBytes0[0x10 - 0x0C];
    uintptr_t beginParamInit; /* 0x010 read: first value of the beginParam slot */
    uintptr_t beginValueB;    /* 0x014 read: seventh argument of saveBegin */
    uintptr_t beginValueC;    /* 0x018 read: eighth argument of saveBegin */
    uint8_t hostBytes1[0x36C - 0x1C];
    SaveBeginProc saveBegin;  /* 0x36C called once */
    SaveEndProc saveEnd;      /* 0x370 called once after saveBegin */
    RowFetchProc rowFetch;    /* 0x374 called once per row */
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
