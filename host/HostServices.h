/* The eight services of the host kernel library. The filter does all file
 * and memory work through them and imports them by name. */
#ifndef HOST_HOSTSERVICES_H
#define HOST_HOSTSERVICES_H

#include <stdint.h>
#include <wchar.h>

#include "HostCall.h"

/* Set when building a kernel library that exports the services. */
#if defined(HOSTKERNEL_BUILD)
#if defined(_WIN32)
#define HOSTKERNEL_API __declspec(dllexport)
#else
#define HOSTKERNEL_API __attribute__((visibility("default")))
#endif
#else
#define HOSTKERNEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* hostFileOpen mode bits. */
#define HOST_OPEN_READ 0x0000
#define HOST_OPEN_WRITE 0x0001
#define HOST_OPEN_READ_WRITE 0x0002
#define HOST_OPEN_CREATE 0x0100
#define HOST_OPEN_TRUNCATE 0x0200
#define HOST_OPEN_EXCLUSIVE 0x0400
#define HOST_OPEN_BINARY 0x8000

/* hostFileOpen permission bits for a new file. */
#define HOST_PERMIT_READ 0x100
#define HOST_PERMIT_WRITE 0x080

/* hostFileSeek origins. */
#define HOST_SEEK_START 0
#define HOST_SEEK_CURRENT 1
#define HOST_SEEK_END 2

/* Second value of every filter allocation. */
#define HOST_MEM_KIND_DEFAULT 1

HOSTKERNEL_API int32_t HOST_CALL hostFileOpen(const char *fileName, int32_t mode, int32_t permission);
HOSTKERNEL_API int32_t HOST_CALL hostFileRead(int32_t handle, void *buffer, int32_t count);
HOSTKERNEL_API int32_t HOST_CALL hostFileWrite(int32_t handle, const void *buffer, int32_t count);
HOSTKERNEL_API int32_t HOST_CALL hostFileSeek(int32_t handle, int32_t offset, int32_t origin);
HOSTKERNEL_API int32_t HOST_CALL hostFileClose(int32_t handle);
HOSTKERNEL_API void *HOST_CALL hostMemAlloc(int32_t size, int32_t kind, int32_t line, const wchar_t *sourceTag);
HOSTKERNEL_API int32_t HOST_CALL hostMemFree(void *block, int32_t line, const wchar_t *sourceTag);
HOSTKERNEL_API void *HOST_CALL hostMemFill(void *block, int32_t value, int32_t count);

#ifdef __cplusplus
}
#endif

#endif
