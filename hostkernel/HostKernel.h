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

/* keptBytes is new in 1.2.0, at the end: the record grew from 40 to 48 bytes. */
typedef struct HostKernelStats {
    int64_t liveBlocks;  /* blocks allocated and not yet freed */
    int64_t liveBytes;   /* bytes asked for in those blocks */
    int64_t peakBytes;   /* most live bytes since the last reset of the peak */
    int64_t badFrees;    /* frees of a null, unknown or already freed block */
    int64_t openHandles; /* handles issued and not yet closed */
    int64_t keptBytes;   /* released large blocks kept for reuse, as the system gave them:
                          * held by the process and in no live block */
} HostKernelStats;

HOSTKERNEL_API void hostKernelStats(HostKernelStats *stats);
/* The bytes from address to the end of the live block of hostMemAlloc that
 * holds it (as asked for, not as the system gave them), or 0 when no live
 * block holds it: what a host may read from a pointer that a module hands
 * it inside one of its blocks. New in 2.0.0. */
HOSTKERNEL_API int64_t hostKernelBlockBytesFrom(const void *address);
/* Starts a new peak measurement from the bytes live now. */
HOSTKERNEL_API void hostKernelResetPeak(void);
/* Whether blocks of 8 MiB and more come from the system on large-page
 * boundaries and are kept, when released, for the next request they fit:
 * at most 8 blocks and 1 GiB (256 MiB in a 32-bit process), the oldest
 * given back first. When the system refuses an allocation, every kept block
 * is given back and the allocation tried once more before it is refused.
 * On by default, off in an address-sanitizer build. Off, every block comes
 * from the C heap, and the kept ones are given back at once. */
HOSTKERNEL_API void hostKernelKeepLargeBlocks(int keep);

#ifdef __cplusplus
}
#endif

#endif
