/* The filter module's three exported entry points. A host loads the module by
 * path and looks them up by these names (as FltInfoProc, FltLoadProc,
 * FltSaveProc), or links it. Each takes one request record, returns a result
 * code (HostRecords.h) and runs to completion on the calling thread, with
 * every callback and host service it uses called on that thread before it
 * returns. Call one entry point at a time on a thread. The module keeps no
 * state between calls and no pointer to a record after a call: calls may
 * come in any order, as often as the host likes, and from several threads
 * at once, each with records, bitmap and files of its own, where the host
 * services may be called so (the stand-in kernel's may: HostServices.h). */
#ifndef HOST_FILTERENTRY_H
#define HOST_FILTERENTRY_H

#include "HostRecords.h"

#if defined(CINFILTER_BUILD) && !defined(_WIN32)
#define FILTER_API __attribute__((visibility("default")))
#else
#define FILTER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Seeks the host's open file to 0, reads and checks its headers and, on
 * success, fills request->fileInfo; reads no pixel data, leaves the file open.
 * RC_SUCCESS, RC_FILE_READ, RC_FILE_FORMAT, RC_FILE_VERSION, RC_BITS_PER_PIXEL. */
FILTER_API int32_t HOST_CALL fltInfo(FltInfoRequest *request);
/* Opens fileName (hostFileOpen, read), checks its headers, decodes its pixel
 * data and delivers it to rowDeliver one 24-bit row at a time; closes the
 * file on every path. RC_SUCCESS, RC_BITS_PER_PIXEL, RC_NO_FILE_NAME,
 * RC_FILE_OPEN, RC_FILE_READ, RC_FILE_FORMAT, RC_FILE_VERSION, RC_NO_MEMORY,
 * or rowDeliver's own result. */
FILTER_API int32_t HOST_CALL fltLoad(FltLoadRequest *request);
/* Writes a 24-bit host bitmap, fetched a row at a time, as a Cineon file of
 * three 10-bit channels; saveEnd follows saveBegin on every path, then the
 * file is closed. RC_SUCCESS, RC_BITS_PER_PIXEL, RC_NO_MEMORY, RC_FILE_CREATE,
 * RC_FILE_WRITE, or saveBegin's or rowFetch's own result. */
FILTER_API int32_t HOST_CALL fltSave(FltSaveRequest *request);

#ifdef __cplusplus
}
#endif

#endif
