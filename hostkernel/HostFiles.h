// The operating system's side of the stand-in kernel's file services, and
// its large memory blocks. Each file function takes arguments that
// HostKernel.cpp has already checked (known mode and permission bits, the
// system's descriptor behind a handle that the kernel issued, a known
// origin) and does one system call's worth of work; the handle table and
// the transfer loops stay in HostKernel.cpp, the same on every platform.
#ifndef HOSTKERNEL_HOSTFILES_H
#define HOSTKERNEL_HOSTFILES_H

#include <stddef.h>
#include <stdint.h>

namespace hostfiles {

// The system's descriptor of a regular file opened with the mode and
// permission bits of hostFileOpen, or -1. Anything else (a folder, a FIFO,
// a device) is refused, and the open never waits for a peer.
int32_t open(const char *fileName, int32_t mode, int32_t permission);
// Bytes moved by one transfer of at most count bytes (0 at the end of the
// file for a read), or -1 on an error.
int32_t readSome(int32_t descriptor, void *buffer, int32_t count);
int32_t writeSome(int32_t descriptor, const void *buffer, int32_t count);
// 0 once the next transfer starts at offset from origin, or -1.
int32_t seek(int32_t descriptor, uint32_t offset, int32_t origin);
// 0 once the descriptor is closed, or -1.
int32_t close(int32_t descriptor);

// Large blocks straight from the system: the capacity that a request of
// size bytes is given (rounded up to whole large pages), a block of that
// capacity or null, and its release.
size_t largeBlockCapacity(size_t size);
void *allocateLarge(size_t capacity);
void releaseLarge(void *block, size_t capacity);

} // namespace hostfiles

#endif
