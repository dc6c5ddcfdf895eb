/* Tracked allocation with this source's tag and the line of each call. */
#ifndef COMMON_IO_CINMEMORY_H
#define COMMON_IO_CINMEMORY_H

#include "host/HostServices.h"
#include "Common/Io/CinIo.h"

#define CIN_ALLOC(size) hostMemAlloc((int32_t)(size), HOST_MEM_KIND_DEFAULT, __LINE__, CIN_SOURCE_TAG)
#define CIN_FREE(block) hostMemFree((block), __LINE__, CIN_SOURCE_TAG)

#endif
