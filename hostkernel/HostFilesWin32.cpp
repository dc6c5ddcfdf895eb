// File services over the Windows C runtime's descriptors, whose open flags
// and permission bits are the services' own.
#include "hostkernel/HostFiles.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdint.h>
#include <sys/stat.h>
#include <windows.h>

#include "host/HostServices.h"

static_assert(HOST_OPEN_READ == _O_RDONLY && HOST_OPEN_WRITE == _O_WRONLY &&
                  HOST_OPEN_READ_WRITE == _O_RDWR && HOST_OPEN_CREATE == _O_CREAT &&
                  HOST_OPEN_TRUNCATE == _O_TRUNC && HOST_OPEN_EXCLUSIVE == _O_EXCL &&
                  HOST_OPEN_BINARY == _O_BINARY,
              "hostFileOpen mode bits are the runtime's open flags");
static_assert(HOST_PERMIT_READ == _S_IREAD && HOST_PERMIT_WRITE == _S_IWRITE,
              "hostFileOpen permission bits are the runtime's");
static_assert(HOST_SEEK_START == SEEK_SET && HOST_SEEK_CURRENT == SEEK_CUR && HOST_SEEK_END == SEEK_END,
              "hostFileSeek origins are the runtime's");

namespace hostfiles {

int32_t open(const char *fileName, int32_t mode, int32_t permission)
{
    // Always binary: a text-mode descriptor would turn every 0x0A byte of
    // the pixel data into two bytes and stop reading at a 0x1A byte, and the
    // filter opens its files without asking for binary. Not inherited by
    // child processes, as on POSIX. Only a regular file is kept open: a
    // folder, a device (NUL, CON, COM1) or a pipe is refused. None of them
    // makes the open wait.
    int fd = _open(fileName, mode | _O_BINARY | _O_NOINHERIT, permission);
    if (fd < 0) return -1;
    struct _stat64 info;
    if (_fstat64(fd, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
        _close(fd);
        return -1;
    }
    return fd;
}

int32_t readSome(int32_t descriptor, void *buffer, int32_t count)
{
    int got = _read(descriptor, buffer, (unsigned)count);
    return got < 0 ? -1 : got;
}

int32_t writeSome(int32_t descriptor, const void *buffer, int32_t count)
{
    int put = _write(descriptor, buffer, (unsigned)count);
    return put < 0 ? -1 : put;
}

int32_t seek(int32_t descriptor, uint32_t offset, int32_t origin)
{
    return _lseeki64(descriptor, (__int64)offset, origin) < 0 ? -1 : 0;
}

int32_t close(int32_t descriptor) { return _close(descriptor) == 0 ? 0 : -1; }

// Whole pages of the system's allocation granularity, as VirtualAlloc gives them.
size_t largeBlockCapacity(size_t size)
{
    constexpr size_t kGranularity = size_t(64) << 10;
    return size > SIZE_MAX - kGranularity ? 0 : (size + kGranularity - 1) / kGranularity * kGranularity;
}

void *allocateLarge(size_t capacity)
{
    return capacity ? VirtualAlloc(nullptr, capacity, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE) : nullptr;
}

void releaseLarge(void *block, size_t)
{
    if (block) VirtualFree(block, 0, MEM_RELEASE);
}

} // namespace hostfiles
