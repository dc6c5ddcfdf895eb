/* The eight services of the host kernel library. The filter does all file
 * and memory work through them and imports them by name. Below, for each:
 * what the module passes and relies on, and what the stand-in kernel
 * returns. Handles, counts, offsets and sizes are 32-bit.
 *
 * Where the services come from: a host links the stand-in kernel
 * (libhostkernel.so.1, hostkernel.dll), or brings its own kernel:
 * - Linux: the host defines the eight functions with these names and
 *   prototypes in the program, exported to the dynamic symbol table
 *   (-rdynamic, CMake's ENABLE_EXPORTS, or a dynamic list naming them), or
 *   in a library the program links. The loader binds the module's imports
 *   to those first. The module still names libhostkernel.so.1 as a library
 *   it needs, so the stand-in must be where the loader finds it (installed,
 *   or in the library folder above the module's): it is loaded beside the
 *   module and serves nothing.
 * - Windows: the module imports the eight names from a DLL named
 *   hostkernel.dll, not from the program. The host builds its own DLL of
 *   that name exporting them undecorated (HOSTKERNEL_BUILD defined before
 *   this header marks them for export), links it and puts it beside its
 *   executable, where the loader looks first: the module then gets that DLL,
 *   already loaded, wherever the module itself lies, and the stand-in's is
 *   not needed.
 *
 * Threads: the stand-in kernel's services and queries (HostKernel.h) may be
 * called from several threads at once; its tracking takes a lock and files
 * are the system's. A handle is one open file with one position: use it
 * from one thread at a time. A close that races a call on another thread
 * still touches no other file: the call ends on the file it began with, or
 * fails with -1. */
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

/* hostFileOpen mode bits; the stand-in refuses any other bit, and WRITE with
 * READ_WRITE, with -1. */
#define HOST_OPEN_READ 0x0000       /* read only (fltLoad opens with this alone) */
#define HOST_OPEN_WRITE 0x0001      /* write only */
#define HOST_OPEN_READ_WRITE 0x0002 /* read and write (fltSave, with CREATE) */
#define HOST_OPEN_CREATE 0x0100     /* create the file if it is missing */
#define HOST_OPEN_TRUNCATE 0x0200   /* empty an existing file (fltSave never asks) */
#define HOST_OPEN_EXCLUSIVE 0x0400  /* fail if the file exists */
#define HOST_OPEN_BINARY 0x8000     /* no text translation (no effect on POSIX) */

/* hostFileOpen permission bits for a new file; the stand-in gives them to
 * user, group and other, narrowed by the umask, and refuses any other bit.
 * A file opened for reading is not created, so the bits have no effect; a
 * host passes HOST_PERMIT_READ there, as fltLoad does (a querying host:
 * hostFileOpen(name, HOST_OPEN_READ | HOST_OPEN_BINARY, HOST_PERMIT_READ)). */
#define HOST_PERMIT_READ 0x100  /* readable (fltLoad passes it) */
#define HOST_PERMIT_WRITE 0x080 /* writable, which grants reading too (fltSave passes it) */

/* hostFileSeek origins; the module seeks from the start only. */
#define HOST_SEEK_START 0
#define HOST_SEEK_CURRENT 1
#define HOST_SEEK_END 2

/* The kind, second value of every hostMemAlloc call of the module. */
#define HOST_MEM_KIND_DEFAULT 1

/* What every service of the stand-in kernel holds to: a handle is its own
 * number, not the system's descriptor, and one that it did not issue or has
 * already closed gives -1 and touches no other file; no service throws or
 * lets an exception out, and a failure of its own bookkeeping is a failure of
 * that call (-1 or null) with nothing lost. */

/* A handle >= 0; -1, and only -1, is failure (missing file, no right, bad
 * bits, or not a regular file: a folder, a FIFO or a device is refused, and
 * the open never waits). */
HOSTKERNEL_API int32_t HOST_CALL hostFileOpen(const char *fileName, int32_t mode, int32_t permission);
/* Bytes read, fewer at the end of the file; -1 on error, a bad handle or a negative count. The module fails on any short count. */
HOSTKERNEL_API int32_t HOST_CALL hostFileRead(int32_t handle, void *buffer, int32_t count);
/* Bytes written, fewer when the disk fills; -1 on error, a bad handle or a negative count. The module fails on any short count. */
HOSTKERNEL_API int32_t HOST_CALL hostFileWrite(int32_t handle, const void *buffer, int32_t count);
/* 0, or -1 for a bad handle or origin; offset is taken unsigned. The module ignores the result. */
HOSTKERNEL_API int32_t HOST_CALL hostFileSeek(int32_t handle, int32_t offset, int32_t origin);
/* 0, or -1 for a bad handle (or when the system reports an error in closing;
 * the handle is closed all the same). The module closes exactly what it
 * opened and ignores the result. */
HOSTKERNEL_API int32_t HOST_CALL hostFileClose(int32_t handle);
/* A block of at least size bytes, or null (always for a negative size); line
 * and tag name the caller. Before the stand-in refuses a request, it gives
 * the large blocks that it keeps for reuse back to the system and tries once
 * more. */
HOSTKERNEL_API void *HOST_CALL hostMemAlloc(int32_t size, int32_t kind, int32_t line, const wchar_t *sourceTag);
/* 0, or -1 for an unknown or already freed block. The module frees each block once and ignores the result. */
HOSTKERNEL_API int32_t HOST_CALL hostMemFree(void *block, int32_t line, const wchar_t *sourceTag);
/* Sets count bytes to value and returns block; a null block is left alone
 * and null returned. The module clears with 0 and ignores the result. */
HOSTKERNEL_API void *HOST_CALL hostMemFill(void *block, int32_t value, int32_t count);

#ifdef __cplusplus
}
#endif

#endif
