/* The stand-in kernel's own queries, beside the eight host services:
 * what its tracked allocator holds and what it has seen go wrong. Installed
 * as <cinfilter/HostKernel.h>; exported by libhostkernel (hostkernel.dll)
 * only, not by a host's own kernel. Safe to call from any thread. */
#ifndef HOSTKERNEL_HOSTKERNEL_H
#define HOSTKERNEL_HOSTKERNEL_H

#include <stdint.h>

#include "HostServices.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HostKernelStats {
    int64_t liveBlocks;  /* blocks allocated and not yet freed */
    int64_t liveBytes;   /* bytes in those blocks */
    int64_t peakBytes;   /* most live bytes since the last reset of the peak */
    int64_t badFrees;    /* frees of a null, unknown or already freed block */
    int64_t openHandles; /* handles opened and not yet closed */
} HostKernelStats;

HOSTKERNEL_API void hostKernelStats(HostKernelStats *stats);
/* Starts a new peak measurement from the bytes live now. */
HOSTKERNEL_API void hostKernelResetPeak(void);
/* Whether blocks of 8 MiB and more come from the system on large-page
 * boundaries and are kept, when released, for the next request they fit
 * (on by default, off in an address-sanitizer build). Off, every block comes
 * from the C heap, and the kept ones are given back. */
HOSTKERNEL_API void hostKernelKeepLargeBlocks(int keep);

#ifdef __cplusplus
}
#endif

#endif
