/* A host's own kernel: the eight host services over the C library, each
 * counting its calls. The module must use these, not the stand-in kernel's,
 * once the host provides them as README.md says (exported from the program
 * on Linux, from a hostkernel.dll of the host's own on Windows). */
#ifndef TESTS_OWNKERNEL_H
#define TESTS_OWNKERNEL_H

#include <stdint.h>

#include <cinfilter/HostServices.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OwnKernelCounts {
    int32_t opens, reads, writes, seeks, closes, allocs, frees, fills;
    int32_t openFiles, liveBlocks; /* opened and not closed, allocated and not freed */
} OwnKernelCounts;

HOSTKERNEL_API void ownKernelCounts(OwnKernelCounts *counts);

#ifdef __cplusplus
}
#endif

#endif
