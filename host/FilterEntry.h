/* The filter module's three exported entry points. */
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

/* Reads the headers of a file the host opened and fills request->fileInfo. */
FILTER_API int32_t HOST_CALL fltInfo(FltInfoRequest *request);
/* Opens, checks and decodes a file, delivering 24-bit rows to the host. */
FILTER_API int32_t HOST_CALL fltLoad(FltLoadRequest *request);
/* Writes a 24-bit host bitmap as a Cineon file. */
FILTER_API int32_t HOST_CALL fltSave(FltSaveRequest *request);

#ifdef __cplusplus
}
#endif

#endif
